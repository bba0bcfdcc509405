#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::base {

// Decodes standard base64 (RFC 4648 section 4) strictly: the alphabet
// A-Z a-z 0-9 + / only, the length a multiple of four, "=" padding only at
// the end and only as much as the last group needs, and the bits that
// padding leaves over all zero, so that each byte string has exactly one
// accepted text. No white space, no URL-safe letters. nullopt for anything
// else, or when the bytes would be more than maxBytes. The bytes come in a
// string, the type a print job carries them in to the wire.
std::optional<std::string> DecodeBase64(std::string_view text, std::size_t maxBytes);

// Encodes bytes as standard base64 with padding, appended to out: the one
// text that DecodeBase64 accepts for them.
void AppendBase64(std::string& out, std::span<const std::uint8_t> bytes);

// The decoded size of a text DecodeBase64 would accept, read from its
// length and padding alone: to refuse a large job before decoding it.
std::size_t DecodedBase64Size(std::string_view text);

} // namespace korvex::base
