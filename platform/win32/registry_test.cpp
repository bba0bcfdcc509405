/*
 * Runs the event source and stop time-out functions against a registry kept in memory. A test
 * fills a Store with keys, values and failures, wraps it in a FakeRegistry and calls the function.
 * FakeRegistry and the FakeKeys it opens share that Store, where they log their calls and change
 * its contents. Afterwards the test compares the result, the log or what the Store still holds.
 * ParseStopTimeout needs no registry and is tested on plain text.
 */
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/common.h"
#include "platform/win32/registry.h"

namespace korvex::platform::win32 {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

const std::string kEventLog = R"(SYSTEM\CurrentControlSet\Services\EventLog\Application)";
const std::string kSource = kEventLog + R"(\KorvexBridge)";
const std::string kControl = R"(SYSTEM\CurrentControlSet\Control)";
// In the form that Store uses to index values: the key's path, a backslash, the value's name.
const std::string kStopTimeout = kControl + R"(\WaitToKillServiceTimeout)";

// A registry in memory. Every call lands in one log, keys' closes included,
// so that a test can check the order of the steps and the rights asked for.
struct Store {
    Calls calls;
    // Operation ("OpenKey", "SetExpandString EventMessageFile"...) to the
    // system's code it fails with.
    std::map<std::string, DWORD> failures;
    // Both parent keys exist from the start, as on a real system; a test erases one to see what
    // its absence does.
    std::set<std::string> keys = {kEventLog, kControl};             // full paths under HKEY_LOCAL_MACHINE
    std::map<std::string, std::variant<std::string, DWORD>> values; // "key\\name"

    // Logs the operation before looking for a failure, so a refused call shows in the log too. A
    // failure matches by prefix: "OpenKey" refuses the opening of every key, whatever path and
    // rights follow, while "SetExpandString EventMessageFile" refuses that one value.
    base::Result call(const std::string& op)
    {
        calls.push_back(op);
        for (const auto& [failing, code] : failures)
            if (op.starts_with(failing))
                return base::Fail(SystemError(code));
        return {};
    }
};

// The form in which access rights appear in the log: 4 becomes "0x4".
std::string hex(DWORD v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%#lx", static_cast<unsigned long>(v));
    return buf;
}

// Keeps a reference to the Store and writes to it even in its destructor, so the Store has to
// outlive the key. The tests declare it before the registry for that reason.
class FakeKey final : public RegistryKey {
public:
    FakeKey(Store& store, std::string path) : store_(store), path_(std::move(path)) { }
    ~FakeKey() override { store_.calls.push_back("CloseKey"); }

    base::Expected<Created> CreateSubKey(std::string_view name, REGSAM access) override
    {
        if (auto s = store_.call("CreateSubKey " + std::string(name) + " " + hex(access)); !s)
            return base::Fail(s.error());
        std::string path = path_ + "\\" + std::string(name);
        // The insertion fails when the path is already in the set, which is how an existing subkey
        // is recognised.
        bool existed = !store_.keys.insert(path).second;
        return Created{std::make_unique<FakeKey>(store_, path), existed};
    }
    base::Result SetDWord(std::string_view name, DWORD value) override
    {
        return set("SetDWord " + std::string(name) + " " + std::to_string(value), name, value);
    }
    base::Result SetExpandString(std::string_view name, std::string_view value) override
    {
        // The value is copied into a string because the variant does not convert from a
        // string_view by itself.
        return set("SetExpandString " + std::string(name) + " " + std::string(value), name, std::string(value));
    }
    base::Result DeleteSubKey(std::string_view name) override
    {
        if (auto s = store_.call("DeleteSubKey " + std::string(name)); !s)
            return s;
        // Erasing nothing means the subkey was missing, reported with the code that Windows gives
        // for it.
        if (store_.keys.erase(path_ + "\\" + std::string(name)) == 0)
            return base::Fail(SystemError(ERROR_FILE_NOT_FOUND));
        return {};
    }
    base::Expected<std::string> ReadString(std::string_view name) override
    {
        // Logged directly instead of through call(), so an entry in failures has no effect on
        // reads. A read fails through the values themselves: missing, or a DWORD where text is
        // wanted.
        store_.calls.push_back("ReadString " + std::string(name));
        auto it = store_.values.find(path_ + "\\" + std::string(name));
        if (it == store_.values.end())
            return base::Fail(SystemError(ERROR_FILE_NOT_FOUND));
        if (auto text = std::get_if<std::string>(&it->second))
            return *text;
        return base::Fail(SystemError(ERROR_UNSUPPORTED_TYPE));
    }

private:
    // Stores the value only after the call was let through, so the number of values shows how far
    // a sequence of writes got.
    base::Result set(const std::string& op, std::string_view name, std::variant<std::string, DWORD> value)
    {
        if (auto s = store_.call(op); !s)
            return s;
        store_.values[path_ + "\\" + std::string(name)] = std::move(value);
        return {};
    }

    Store& store_;
    std::string path_;
};

class FakeRegistry final : public Registry {
public:
    explicit FakeRegistry(Store& store) : store_(store) { }

    base::Expected<std::unique_ptr<RegistryKey>> OpenLocalMachineKey(std::string_view path, REGSAM access) override
    {
        // The rights are logged, not enforced: a test has to compare the log to notice wrong ones.
        // A planned failure comes before the check that the key exists.
        if (auto s = store_.call("OpenKey " + std::string(path) + " " + hex(access)); !s)
            return base::Fail(s.error());
        if (!store_.keys.contains(std::string(path)))
            return base::Fail(SystemError(ERROR_FILE_NOT_FOUND));
        return std::make_unique<FakeKey>(store_, std::string(path));
    }

private:
    Store& store_;
};

TEST(EventSource, AddWritesTheSourceUnderTheApplicationLog)
{
    Store store;
    FakeRegistry registry(store);
    ASSERT_TRUE(AddEventSource(registry, "KorvexBridge"));
    // 0x4 is KEY_CREATE_SUB_KEY for the parent, 0x2 is KEY_SET_VALUE for the new source, and 7 is
    // the three event types together. The two closes at the end show that both keys were held
    // until the last value was written and then released.
    EXPECT_EQ(store.calls, (Calls{
                               "OpenKey " + kEventLog + " 0x4",
                               "CreateSubKey KorvexBridge 0x2",
                               "SetDWord CustomSource 1",
                               R"(SetExpandString EventMessageFile %SystemRoot%\System32\EventCreate.exe)",
                               "SetDWord TypesSupported 7",
                               "CloseKey",
                               "CloseKey",
                           }));
    EXPECT_TRUE(store.keys.contains(kSource));
}

TEST(EventSource, AddFailures)
{
    struct Case {
        const char* name;
        std::function<void(Store&)> setup;
        std::error_code code;
        std::size_t valuesLeft; // what was written before the failure stays
    };
    const auto system = [](DWORD code) { return std::error_code(static_cast<int>(code), SystemCategory()); };
    // The count of values follows the order of the writes. In "value refused" CustomSource is
    // already stored when EventMessageFile fails, and TypesSupported is not tried, so 1 remains;
    // the other cases fail before the first write.
    const Case cases[] = {
        {"source exists", [](Store& s) { s.keys.insert(kSource); }, std::make_error_code(std::errc::file_exists), 0},
        {"key refused", [](Store& s) { s.failures.emplace("OpenKey", ERROR_ACCESS_DENIED); },
         system(ERROR_ACCESS_DENIED), 0},
        {"subkey refused", [](Store& s) { s.failures.emplace("CreateSubKey", ERROR_ACCESS_DENIED); },
         system(ERROR_ACCESS_DENIED), 0},
        {"value refused", [](Store& s) { s.failures.emplace("SetExpandString EventMessageFile", ERROR_BADKEY); },
         system(ERROR_BADKEY), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        c.setup(store);
        FakeRegistry registry(store);
        auto added = AddEventSource(registry, "KorvexBridge");
        ASSERT_FALSE(added);
        // Compares the category along with the number: file_exists belongs to the generic
        // category, the other codes to the system's.
        EXPECT_EQ(added.error().Code(), c.code);
        EXPECT_EQ(store.values.size(), c.valuesLeft);
    }
}

TEST(EventSource, RemoveDeletesTheSourcesKey)
{
    Store store;
    store.keys.insert(kSource);
    FakeRegistry registry(store);
    ASSERT_TRUE(RemoveEventSource(registry, "KorvexBridge"));
    // Compared before the second removal below, which adds its own calls to the same log.
    EXPECT_EQ(store.calls, (Calls{"OpenKey " + kEventLog + " 0x2", "DeleteSubKey KorvexBridge", "CloseKey"}));
    EXPECT_FALSE(store.keys.contains(kSource));

    // The key is gone now, so removing it again must fail instead of passing silently.
    auto again = RemoveEventSource(registry, "KorvexBridge");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Code().value(), static_cast<int>(ERROR_FILE_NOT_FOUND));
}

TEST(StopTimeout, IsTheSystemsSettingWhenItIsADecimalText)
{
    struct Case {
        const char* name;
        std::function<void(Store&)> setup;
        std::optional<std::chrono::milliseconds> want;
    };
    // The two numeric texts come through with their sign, so a negative setting is returned as it
    // stands. The other cases fail at different steps, from opening the key to parsing the text,
    // yet give the same empty result.
    const Case cases[] = {
        {"5000", [](Store& s) { s.values[kStopTimeout] = std::string("5000"); }, 5000ms},
        {"negative", [](Store& s) { s.values[kStopTimeout] = std::string("-5000"); }, -5000ms},
        {"missing", [](Store&) {}, std::nullopt},
        {"not decimal", [](Store& s) { s.values[kStopTimeout] = std::string("abc"); }, std::nullopt},
        {"not text", [](Store& s) { s.values[kStopTimeout] = DWORD{5000}; }, std::nullopt},
        {"no key", [](Store& s) { s.keys.erase(kControl); }, std::nullopt},
        {"key refused", [](Store& s) { s.failures.emplace("OpenKey", ERROR_ACCESS_DENIED); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        c.setup(store);
        FakeRegistry registry(store);
        EXPECT_EQ(StopTimeout(registry), c.want);
    }

    Store store;
    FakeRegistry registry(store);
    (void)StopTimeout(registry);
    // The Store holds no value here, so the read fails, and the key must still be closed. 0x20019
    // is KEY_READ.
    EXPECT_EQ(store.calls,
              (Calls{"OpenKey " + kControl + " 0x20019", "ReadString WaitToKillServiceTimeout", "CloseKey"}));
}

TEST(ParseStopTimeout, TakesOnlyADecimal32BitInteger)
{
    // Empty braces mean that the text must be refused. 2147483647 is the largest value that fits,
    // and one more is refused, not clamped. Spaces, units, a hexadecimal prefix, separators and a
    // second sign each break the rule of one optional sign followed by digits.
    const std::pair<std::string, std::optional<long>> cases[] = {
        {"5000", 5000},     {"0", 0},     {"+7", 7},     {"-100", -100}, {"2147483647", 2147483647},
        {"2147483648", {}}, {"", {}},     {"abc", {}},   {" 5000", {}},  {"5000 ", {}},
        {"5000ms", {}},     {"0x10", {}}, {"1_000", {}}, {"+-5", {}},    {"-", {}},
    };
    for (const auto& [text, ms] : cases) {
        auto got = ParseStopTimeout(text);
        EXPECT_EQ(got.has_value(), ms.has_value()) << text;
        // The check above does not end the test, so a mismatch gets this far; reading an empty
        // optional has to be avoided.
        if (got && ms) {
            EXPECT_EQ(got->count(), *ms) << text;
        }
    }
}

} // namespace
} // namespace korvex::platform::win32
