#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::config {

// A network printer's raw port, as the printers file writes it:
// "192.168.1.50:9100", "[fe80::1]:9100" or "printer.clinic.local:9100". A
// name is looked up by the system's resolver on each connection.
struct Address {
    std::string Host; // the address as written, without brackets
    std::uint16_t Port = 9100;

    std::string Text() const;
};

// The address in text; an error that names the part at fault. The rule is
// written out here rather than taken from the network library so that the
// installer, which links no network code, checks addresses as the bridge does.
base::Expected<Address> ParseAddress(std::string_view text);

} // namespace korvex::config
