#include "core/compose/fields.h"

#include <cmath>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"

namespace korvex::compose::detail {

namespace {

const Json* member(const Json& object, std::string_view key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool printable(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        char32_t rune = 0;
        const std::size_t n = base::DecodeUTF8(s, i, rune);
        if (n == 0 || rune < 0x20 || (rune >= 0x7F && rune <= 0x9F))
            return false;
        i += n;
    }
    return true;
}

} // namespace

std::string At(std::string_view where, std::string_view key)
{
    std::string out(where);
    if (!out.empty())
        out += '.';
    out += key;
    return out;
}

base::Result OnlyKeys(const Json& object, std::string_view where, std::initializer_list<std::string_view> allowed)
{
    std::string unknown;
    std::size_t count = 0;
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const auto a : allowed)
            known = known || a == key;
        if (known)
            continue;
        if (count++)
            unknown += ", ";
        unknown += base::Quote(key);
    }
    if (count == 0)
        return {};
    std::string message(where.empty() ? "document" : where);
    message += count == 1 ? ": unknown key " : ": unknown keys ";
    return base::Fail(message + unknown);
}

base::Expected<std::optional<std::string>> Text(const Json& object, std::string_view where, std::string_view key,
                                                std::size_t maxBytes)
{
    const Json* v = member(object, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        return base::Fail(At(where, key) + ": must be a text");
    const auto& s = v->get_ref<const std::string&>();
    if (s.size() > maxBytes)
        return base::Fail(At(where, key) + ": longer than " + std::to_string(maxBytes) + " bytes");
    if (!printable(s))
        return base::Fail(At(where, key) + ": control characters cannot be printed");
    return s;
}

base::Expected<std::optional<std::int64_t>> Integer(const Json& object, std::string_view where, std::string_view key,
                                                    std::int64_t min, std::int64_t max)
{
    const Json* v = member(object, key);
    if (!v)
        return std::nullopt;
    const std::string range = "from " + std::to_string(min) + " to " + std::to_string(max);
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(max) && static_cast<std::int64_t>(u) >= min)
            return static_cast<std::int64_t>(u);
    } else if (v->is_number_integer()) {
        const auto i = v->get<std::int64_t>();
        if (i >= min && i <= max)
            return i;
    } else if (v->is_number_float()) {
        // 2.0 is the integer 2 to a page's JavaScript, which writes it as 2.
        const double d = v->get<double>();
        if (std::isfinite(d) && d == std::floor(d) && d >= static_cast<double>(min) && d <= static_cast<double>(max))
            return static_cast<std::int64_t>(d);
    }
    return base::Fail(At(where, key) + ": must be a whole number " + range);
}

base::Expected<std::optional<double>> Number(const Json& object, std::string_view where, std::string_view key,
                                             double min, double max)
{
    const Json* v = member(object, key);
    if (!v)
        return std::nullopt;
    if (v->is_number()) {
        const double d = v->get<double>();
        if (std::isfinite(d) && d >= min && d <= max)
            return d;
    }
    auto number = [](double d) {
        std::string s = std::to_string(d);
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.')
            s.pop_back();
        return s;
    };
    return base::Fail(At(where, key) + ": must be a number from " + number(min) + " to " + number(max));
}

base::Expected<std::optional<bool>> Boolean(const Json& object, std::string_view where, std::string_view key)
{
    const Json* v = member(object, key);
    if (!v)
        return std::nullopt;
    if (!v->is_boolean())
        return base::Fail(At(where, key) + ": must be true or false");
    return v->get<bool>();
}

base::Expected<std::optional<std::size_t>> Choice(const Json& object, std::string_view where, std::string_view key,
                                                  std::initializer_list<std::string_view> choices)
{
    const Json* v = member(object, key);
    if (!v)
        return std::nullopt;
    std::string list;
    std::size_t i = 0;
    for (const auto c : choices) {
        if (v->is_string() && v->get_ref<const std::string&>() == c)
            return i;
        list += i++ ? ", " : "";
        list += '"';
        list += c;
        list += '"';
    }
    return base::Fail(At(where, key) + ": must be one of " + list);
}

base::Expected<Json> ParseObject(std::string_view text)
{
    auto doc = base::ParseBoundedJson(text, MaxDocumentValues);
    if (!doc)
        return base::Fail("the document " + doc.error().Message());
    if (!doc->is_object())
        return base::Fail("the document must be a JSON object");
    return std::move(*doc);
}

base::Expected<std::string> PngFile(const Json& object, const std::string& where, std::size_t maxBytes)
{
    const Json& image = object.at("image");
    if (!image.is_string())
        return base::Fail(where + ".image: must be a PNG file in base64");
    const auto& text = image.get_ref<const std::string&>();
    if (base::DecodedBase64Size(text) > maxBytes)
        return base::Fail(where + ".image: the PNG file is larger than " + std::to_string(maxBytes / 1024) + " KiB");
    auto png = base::DecodeBase64(text, maxBytes);
    if (!png || png->empty())
        return base::Fail(where + ".image: must be a PNG file in standard base64");
    return std::move(*png);
}

} // namespace korvex::compose::detail
