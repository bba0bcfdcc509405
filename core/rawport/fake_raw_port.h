#pragma once

// Test support: the raw port without a network, answering from a table and
// keeping what it was sent. Thread-safe.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/rawport/rawport.h"

namespace korvex::rawport {

class FakeRawPort final : public RawPort {
public:
    // What the printer at an address does: answers the query with these
    // bytes, or fails this way. An address not set is unreachable.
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

    base::Expected<std::string> Ask(const Address& to, std::string_view query, const AnswerComplete&) override
    {
        std::lock_guard lock(mu_);
        if (auto r = reach(to); !r)
            return base::Fail(r.error());
        queries_[to.Text()].emplace_back(query);
        return answers_[to.Text()];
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

} // namespace korvex::rawport
