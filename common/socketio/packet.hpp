#pragma once
// Wire codec of the two protocol layers: Engine.IO 4 packets (and the
// long-polling payload that batches them) and Socket.IO 5 packets carried in
// Engine.IO messages. Pure functions over text, no I/O: the client and the
// server parse every frame here, where it enters, into typed structs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_depth.hpp"
#include "common/json_forms.hpp"

namespace kestrove::socketio {

using Json = common::Json;

/// Largest nesting of arrays and objects accepted in a packet's JSON: the
/// limit shared by every parser of outside JSON.
using common::MAX_JSON_DEPTH;

// ---------------------------------------------------------------- Engine.IO

enum class EioType : char {
  open = '0',
  close = '1',
  ping = '2',
  pong = '3',
  message = '4',
  upgrade = '5',
  noop = '6',
};

/// One Engine.IO packet. A binary packet (a binary WebSocket frame, or "b"
/// followed by base64 in a polling payload) has type message, binary true,
/// and its still-encoded text in data.
struct EioPacket {
  EioType type = EioType::message;
  std::string data;
  bool binary = false;
};

/// Decodes one text packet. nullopt (and error set) when the text is empty or
/// its type is not one of the seven known ones.
std::optional<EioPacket> decode_eio(std::string_view text, std::string* error = nullptr);

/// The text form of a packet: its type digit followed by the data.
std::string encode_eio(EioType type, std::string_view data = {});

/// The record separator between packets of a long-polling payload.
inline constexpr char PAYLOAD_SEPARATOR = '\x1e';

/// Splits a long-polling body into packets. Returns false (error set, out
/// holding what decoded before the fault) when any packet is malformed.
bool decode_payload(std::string_view body, std::vector<EioPacket>& out,
                    std::string* error = nullptr);

/// Joins already encoded packets into one long-polling body.
std::string encode_payload(const std::vector<std::string>& encoded_packets);

/// The handshake record of an Open packet.
struct OpenInfo {
  std::string sid;
  std::vector<std::string> upgrades;
  int ping_interval_ms = 25000;
  int ping_timeout_ms = 20000;
  std::size_t max_payload = 1000000;
};

/// Parses the data of an Open packet; nullopt when it is not a JSON object
/// with a non-empty text `sid` and sane timings.
std::optional<OpenInfo> decode_open(std::string_view data);

/// The data of an Open packet.
std::string encode_open(const OpenInfo& info);

// ---------------------------------------------------------------- Socket.IO

enum class SioType : int {
  connect = 0,
  disconnect = 1,
  event = 2,
  ack = 3,
  connect_error = 4,
  binary_event = 5,
  binary_ack = 6,
};

/// One Socket.IO packet. For events, data is the argument array whose first
/// element is the event name; for acks, the array of reply arguments.
struct SioPacket {
  SioType type = SioType::event;
  std::string nsp = "/";
  std::optional<std::uint64_t> id;
  bool has_data = false;
  Json data;
  /// Binary attachments announced by a binary event or ack.
  std::size_t attachments = 0;
};

/// Event names the protocol keeps for itself; peers may not send them.
bool is_reserved_event(std::string_view name);

/// Decodes the text of an Engine.IO message. nullopt (error set) when the
/// packet is malformed: an unknown type, a bad attachment count, an id out
/// of range, JSON that does not parse or nests too deep, or data of the
/// wrong shape for the type (a connect with a non-object, an event whose
/// first element is not a name, a disconnect with data, ...). Never throws.
std::optional<SioPacket> decode_sio(std::string_view text, std::string* error = nullptr);

/// Encodes a packet. Strings holding invalid UTF-8 are written with U+FFFD
/// in place of the bad bytes rather than failing. Never throws.
std::string encode_sio(const SioPacket& packet);

/// Convenience encoders for the common packets of the default namespace.
std::string encode_event(std::string_view event, const Json& data,
                         std::optional<std::uint64_t> ack_id = std::nullopt);
std::string encode_ack(std::uint64_t id, const Json& reply);

/// True when text is JSON no deeper than max_depth (strings are skipped;
/// the text itself is not validated otherwise).
using common::json_depth_within;

/// Compact JSON text of a value; invalid UTF-8 becomes U+FFFD. Never throws.
std::string dump_wire(const Json& value);

}  // namespace kestrove::socketio
