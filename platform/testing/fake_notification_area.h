#pragma once

// Test support: the shell's notification area played in memory, for the
// tray entry's tests and the tray menu's fake tray.

#include <deque>
#include <string>
#include <vector>

#include "platform/tray_entry.h"

namespace korvex::platform::testing {

// How the fake shell takes a call: it does what the call asks where it can
// (an add of an entry already there or a change of one that is not fail);
// it does nothing and reports failure; or it does it and reports failure
// all the same, as a busy shell does when the call times out.
enum class Answer { Works, Fails, DoneButFails };

// The shell's notification area: records each call on the entry and answers
// from a script, Works past its end. present: whether the shell holds the
// entry, whatever it answered.
struct FakeArea final : NotificationArea {
    std::vector<std::string> calls;
    std::deque<Answer> script;
    bool present = false;

    bool Add(const std::u16string& tooltip) override { return take("add " + narrow(tooltip), !present, true); }
    bool Modify(const std::u16string& tooltip) override { return take("modify " + narrow(tooltip), present, present); }
    bool Delete() override { return take("delete", present, false); }
    bool Notify(const std::u16string& title, const std::u16string& text) override
    {
        return take("notify " + narrow(title) + " / " + narrow(text), present, present);
    }

private:
    // possible: whether the call can work on what the shell holds; after:
    // what the shell holds once it worked.
    bool take(std::string call, bool possible, bool after)
    {
        calls.push_back(std::move(call));
        Answer answer = Answer::Works;
        if (!script.empty()) {
            answer = script.front();
            script.pop_front();
        }
        if (answer == Answer::Fails || !possible)
            return false;
        present = after;
        return answer == Answer::Works;
    }
    static std::string narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }
};

} // namespace korvex::platform::testing
