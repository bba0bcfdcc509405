#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "core/config/address.h"

namespace korvex::rawport {

// A network printer's raw port as the printers file writes it; its rule is
// the file's. A name is looked up by the system's resolver on each
// connection, within the connection's limit.
using config::Address;
using config::ParseAddress;

// How long each step may take before the printer counts as unreachable.
struct Limits {
    std::chrono::milliseconds Connect{2000};
    std::chrono::milliseconds Write{30000}; // a whole job, into a printer that may be slow to take it
    std::chrono::milliseconds Read{1500};   // a status answer, from the end of the query
};

// Why an exchange failed, as the code of its error, for callers that show a
// state: error.Is(Failure::NoAnswer).
enum class Failure {
    Unreachable = 1, // no connection within the limit, or refused
    NoAnswer,        // connected, but the printer took no data or gave no whole answer within the limit
    Closed,          // the printer closed the connection before answering
};

const std::error_category& FailureCategory();
inline std::error_code make_error_code(Failure f) { return {static_cast<int>(f), FailureCategory()}; }

// Tells whether the bytes read so far are a whole answer.
using AnswerComplete = std::function<bool(std::string_view)>;

// The seam in front of the raw port: one connection per call, every step
// under its limit, so that a printer that never answers costs at most the
// limits' sum and never a hang. Implementations are safe to call from
// several threads at once.
class RawPort {
public:
    virtual ~RawPort() = default;

    // Connects, writes the bytes, closes.
    virtual base::Result Send(const Address& to, std::string_view bytes) = 0;

    // Connects, writes the query and reads until complete says the answer is
    // whole; returns what was read.
    virtual base::Expected<std::string> Ask(const Address& to, std::string_view query,
                                            const AnswerComplete& complete) = 0;
};

// The addresses that a host name stands for, as texts ("192.168.1.50",
// "fe80::1"); it may block for as long as the system's resolver takes.
using LookupFunc = std::function<base::Expected<std::vector<std::string>>(const std::string& name)>;

// The system's resolver.
base::Expected<std::vector<std::string>> LookUp(const std::string& name);

// The raw port over TCP, with Asio on a private context per call. Names are
// looked up by lookup on the raw port's own thread, one at a time, each
// waited for within the connection's limit: a lookup that hangs costs a
// call no more than that limit (the raw port's end waits for it, though).
std::unique_ptr<RawPort> NewTcpRawPort(Limits limits = {}, LookupFunc lookup = LookUp);

} // namespace korvex::rawport

template <>
struct std::is_error_code_enum<korvex::rawport::Failure> : std::true_type { };
