#pragma once

// Test support: the raw port without a network, answering from a table and
// keeping what it was sent. Thread-safe.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/rawport/rawport.h"

namespace korvex::rawport::testing {

class FakeRawPort final : public RawPort {
public:
    // What the printer at an address does: answers the query with these
    // bytes (all it says, whole or not), or fails this way. An address not set is unreachable.
    void SetAnswer(const std::string& address, std::string answer)
    {
        std::lock_guard lock(mu_);
        answers_[address] = std::move(answer);
        failures_.erase(address);
    }
    void SetFailure(const std::string& address, Failure failure)
    {
        std::lock_guard lock(mu_);
        failures_[address] = failure;
    }

    base::Result Send(const Address& to, std::string_view bytes) override
    {
        std::lock_guard lock(mu_);
        if (auto r = reach(to); !r)
            return r;
        sent_[to.Text()].emplace_back(bytes);
        return {};
    }

    // An answer that the caller does not find whole is one that stopped
    // short: no answer within the limit, as the TCP port says it.
    base::Expected<std::string> Ask(const Address& to, std::string_view query, const AnswerComplete& complete) override
    {
        std::lock_guard lock(mu_);
        if (auto r = reach(to); !r)
            return base::Fail(r.error());
        queries_[to.Text()].emplace_back(query);
        const std::string& answer = answers_[to.Text()];
        if (!complete(answer))
            return base::Fail(base::Error(to.Text() + ": no whole answer from the fake printer", Failure::NoAnswer));
        return answer;
    }

    std::vector<std::string> Sent(const std::string& address)
    {
        std::lock_guard lock(mu_);
        return sent_[address];
    }
    std::vector<std::string> Queries(const std::string& address)
    {
        std::lock_guard lock(mu_);
        return queries_[address];
    }

private:
    base::Result reach(const Address& to)
    {
        const auto text = to.Text();
        if (const auto f = failures_.find(text); f != failures_.end())
            return base::Fail(base::Error(text + ": fake failure", f->second));
        if (!answers_.contains(text))
            return base::Fail(base::Error(text + ": no fake printer there", Failure::Unreachable));
        return {};
    }

    std::mutex mu_;
    std::map<std::string, std::string> answers_;
    std::map<std::string, Failure> failures_;
    std::map<std::string, std::vector<std::string>> sent_;
    std::map<std::string, std::vector<std::string>> queries_;
};

} // namespace korvex::rawport::testing
