#include "cmd/legacy/flags.h"

#include <cstddef>
#include <limits>
#include <optional>

#include "base/text.h"
#include "platform/launcher.h"

namespace korvex::legacy {

namespace {

enum class NumberError { None, Syntax, Range };

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may stand only between digits, or between a base prefix and a
// digit: "1_000" and "0x_1f" are numbers, "_1", "1__0" and "1_" are not.
bool underscoresOK(std::string_view s)
{
    char saw = '^'; // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+'))
        s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0')
                return false;
            saw = '_';
            continue;
        }
        if (saw == '_')
            return false;
        saw = '!';
    }
    return saw != '_';
}

// An unsigned literal whose base its prefix gives, limited to 32 bits. An
// overflow is reported as soon as it happens, before the rest of the text
// is looked at: "99999999999x" is out of range, not malformed.
NumberError parseUnsigned32(std::string_view s, std::uint64_t& out)
{
    if (s.empty())
        return NumberError::Syntax;
    std::string_view whole = s;
    unsigned base = 10;
    if (s[0] == '0') {
        if (s.size() >= 3 && lower(s[1]) == 'b')
            base = 2, s.remove_prefix(2);
        else if (s.size() >= 3 && lower(s[1]) == 'o')
            base = 8, s.remove_prefix(2);
        else if (s.size() >= 3 && lower(s[1]) == 'x')
            base = 16, s.remove_prefix(2);
        else
            base = 8, s.remove_prefix(1);
    }
    constexpr std::uint64_t maxValue = std::numeric_limits<std::uint32_t>::max();
    bool underscores = false;
    std::uint64_t n = 0;
    for (char c : s) {
        unsigned d;
        if (c == '_') {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            d = static_cast<unsigned>(lower(c) - 'a' + 10);
        } else {
            return NumberError::Syntax;
        }
        if (d >= base)
            return NumberError::Syntax;
        n = n * base + d; // n <= maxValue before, so this cannot wrap 64 bits
        if (n > maxValue)
            return NumberError::Range;
    }
    if (underscores && !underscoresOK(whole))
        return NumberError::Syntax;
    out = n;
    return NumberError::None;
}

// An integer literal within the signed 32-bit range: optional sign, then
// decimal, 0x hex, 0o or leading-zero octal, or 0b binary.
NumberError parseInt32(std::string_view s, std::int32_t& out)
{
    if (s.empty())
        return NumberError::Syntax;
    bool negative = false;
    if (s[0] == '+') {
        s.remove_prefix(1);
    } else if (s[0] == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    NumberError err = parseUnsigned32(s, magnitude);
    if (err == NumberError::Syntax)
        return err;
    constexpr std::uint64_t limit = std::uint64_t{1} << 31;
    if (err == NumberError::Range || (!negative && magnitude >= limit) || (negative && magnitude > limit))
        return NumberError::Range;
    std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    out = static_cast<std::int32_t>(value);
    return NumberError::None;
}

std::optional<bool> parseBool(std::string_view s)
{
    for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
        if (s == t)
            return true;
    for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
        if (s == f)
            return false;
    return std::nullopt;
}

ParseResult fail(std::string_view program, std::string message)
{
    ParseResult r;
    r.Outcome = ParseOutcome::Error;
    r.Output = std::move(message) + '\n' + Usage(program);
    r.ExitStatus = 2;
    return r;
}

} // namespace

std::optional<std::string> HandedOverAddress(const std::vector<std::string>& args)
{
    if (args.size() == 2 && args[0] == platform::kHandOverFlag && base::IsWebAddress(args[1]))
        return args[1];
    return std::nullopt;
}

std::string Usage(std::string_view program)
{
    std::string out = "Usage of ";
    out.append(program);
    out += ":\n"
           "  -no-tray\n"
           "    \tRun without system tray icon\n"
           "  -port int\n"
           "    \tHTTP listen port (default 8765)\n"
           "  -service string\n"
           "    \tService control action: install, uninstall, start, stop\n";
    return out;
}

ParseResult ParseCommandLine(std::string_view program, const std::vector<std::string>& args)
{
    ParseResult result;
    for (std::size_t next = 0; next < args.size();) {
        std::string_view arg = args[next];
        if (arg.size() < 2 || arg[0] != '-')
            break;
        std::size_t hyphens = 1;
        if (arg[1] == '-') {
            hyphens = 2;
            if (arg.size() == 2) // "--" ends the options and is used up
                break;
        }
        std::string_view name = arg.substr(hyphens);
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return fail(program, "bad flag syntax: " + std::string(arg));
        ++next;

        // The first "=" after the name's first character splits off the value.
        std::optional<std::string_view> value;
        if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }

        if (name == "no-tray") {
            if (!value) {
                result.Values.NoTray = true;
                continue;
            }
            std::optional<bool> flag = parseBool(*value);
            if (!flag)
                return fail(program, "invalid boolean value " + base::Quote(*value) + " for -no-tray: parse error");
            result.Values.NoTray = *flag;
            continue;
        }
        if (name == "port" || name == "service") {
            if (!value) {
                if (next == args.size())
                    return fail(program, "flag needs an argument: -" + std::string(name));
                value = args[next++]; // taken whatever it looks like
            }
            if (name == "service") {
                result.Values.Service = std::string(*value);
                continue;
            }
            switch (parseInt32(*value, result.Values.Port)) {
            case NumberError::None: continue;
            case NumberError::Syntax:
                return fail(program, "invalid value " + base::Quote(*value) + " for flag -port: parse error");
            case NumberError::Range:
                return fail(program, "invalid value " + base::Quote(*value) + " for flag -port: value out of range");
            }
        }
        if (name == "h" || name == "help") {
            ParseResult help;
            help.Outcome = ParseOutcome::Help;
            help.Output = Usage(program);
            help.ExitStatus = 0;
            return help;
        }
        return fail(program, "flag provided but not defined: -" + std::string(name));
    }
    return result;
}

} // namespace korvex::legacy
