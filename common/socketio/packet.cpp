#include "common/socketio/packet.hpp"

#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "common/outside_json.hpp"

namespace kestrove::socketio {

namespace {

void set_error(std::string* error, const char* text) {
  if (error) *error = text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Parses JSON text from a peer: depth-limited, lone surrogates (a string a
// JavaScript peer cut inside an emoji) as U+FFFD, never throws.
bool parse_json(std::string_view text, Json& out) { return common::parse_outside_json(text, out); }

// Ids travel as JavaScript numbers; beyond 2^53 they lose precision there.
constexpr std::uint64_t MAX_PACKET_ID = (std::uint64_t{1} << 53) - 1;
constexpr std::size_t MAX_ATTACHMENTS = 10000;

}  // namespace

std::optional<EioPacket> decode_eio(std::string_view text, std::string* error) {
  if (text.empty()) {
    set_error(error, "empty packet");
    return std::nullopt;
  }
  char t = text[0];
  if (t < '0' || t > '6') {
    set_error(error, "unknown Engine.IO packet type");
    return std::nullopt;
  }
  EioPacket p;
  p.type = static_cast<EioType>(t);
  p.data.assign(text.substr(1));
  return p;
}

std::string encode_eio(EioType type, std::string_view data) {
  std::string out;
  out.reserve(1 + data.size());
  out += static_cast<char>(type);
  out += data;
  return out;
}

bool decode_payload(std::string_view body, std::vector<EioPacket>& out, std::string* error) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = body.find(PAYLOAD_SEPARATOR, start);
    std::string_view part = body.substr(start, end == std::string_view::npos ? body.npos : end - start);
    if (!part.empty() && part[0] == 'b') {
      EioPacket p;
      p.type = EioType::message;
      p.binary = true;
      p.data.assign(part.substr(1));
      out.push_back(std::move(p));
    } else {
      auto p = decode_eio(part, error);
      if (!p) return false;
      out.push_back(std::move(*p));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

std::string encode_payload(const std::vector<std::string>& encoded_packets) {
  std::string out;
  for (std::size_t i = 0; i < encoded_packets.size(); ++i) {
    if (i) out += PAYLOAD_SEPARATOR;
    out += encoded_packets[i];
  }
  return out;
}

std::optional<OpenInfo> decode_open(std::string_view data) {
  Json j;
  if (!parse_json(data, j) || !j.is_object()) return std::nullopt;
  OpenInfo info;
  auto sid = j.find("sid");
  if (sid == j.end() || !sid->is_string() || sid->get_ref<const std::string&>().empty())
    return std::nullopt;
  info.sid = sid->get<std::string>();
  if (auto u = j.find("upgrades"); u != j.end() && u->is_array()) {
    for (const auto& e : *u)
      if (e.is_string()) info.upgrades.push_back(e.get<std::string>());
  }
  // Timings outside a day are nonsense and would overflow timer arithmetic.
  auto timing = [&](const char* key, int& field) {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_number_integer() && !it->is_number_unsigned()) return false;
    long long v = it->get<long long>();
    if (v <= 0 || v > 86'400'000) return false;
    field = static_cast<int>(v);
    return true;
  };
  if (!timing("pingInterval", info.ping_interval_ms) || !timing("pingTimeout", info.ping_timeout_ms))
    return std::nullopt;
  if (auto m = j.find("maxPayload"); m != j.end()) {
    if (!m->is_number_integer() && !m->is_number_unsigned()) return std::nullopt;
    long long v = m->get<long long>();
    if (v > 0) info.max_payload = static_cast<std::size_t>(v);
  }
  return info;
}

std::string encode_open(const OpenInfo& info) {
  Json j = Json::object();
  j["sid"] = info.sid;
  j["upgrades"] = info.upgrades;
  j["pingInterval"] = info.ping_interval_ms;
  j["pingTimeout"] = info.ping_timeout_ms;
  j["maxPayload"] = info.max_payload;
  return dump_wire(j);
}

bool is_reserved_event(std::string_view name) {
  static constexpr std::array<std::string_view, 6> reserved = {
      "connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener"};
  for (auto r : reserved)
    if (r == name) return true;
  return false;
}

std::optional<SioPacket> decode_sio(std::string_view text, std::string* error) {
  if (text.empty() || !is_digit(text[0]) || text[0] > '6') {
    set_error(error, "unknown Socket.IO packet type");
    return std::nullopt;
  }
  SioPacket p;
  p.type = static_cast<SioType>(text[0] - '0');
  std::size_t i = 1;

  if (p.type == SioType::binary_event || p.type == SioType::binary_ack) {
    std::size_t dash = text.find('-', i);
    if (dash == std::string_view::npos || dash == i || dash - i > 5) {
      set_error(error, "illegal attachments");
      return std::nullopt;
    }
    std::size_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + dash, n);
    if (ec != std::errc() || ptr != text.data() + dash || n > MAX_ATTACHMENTS) {
      set_error(error, "illegal attachments");
      return std::nullopt;
    }
    p.attachments = n;
    i = dash + 1;
  }

  if (i < text.size() && text[i] == '/') {
    std::size_t comma = text.find(',', i);
    std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    p.nsp.assign(text.substr(i, end - i));
    i = comma == std::string_view::npos ? text.size() : comma + 1;
  }

  if (i < text.size() && is_digit(text[i])) {
    std::size_t j = i;
    while (j < text.size() && is_digit(text[j])) ++j;
    std::uint64_t id = 0;
    auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + j, id);
    if (ec != std::errc() || ptr != text.data() + j || id > MAX_PACKET_ID) {
      set_error(error, "illegal packet id");
      return std::nullopt;
    }
    p.id = id;
    i = j;
  }

  if (i < text.size()) {
    if (!parse_json(text.substr(i), p.data)) {
      set_error(error, "invalid JSON payload");
      return std::nullopt;
    }
    p.has_data = true;
  }

  bool valid = false;
  switch (p.type) {
    case SioType::connect:
      valid = !p.has_data || p.data.is_object();
      break;
    case SioType::disconnect:
      valid = !p.has_data;
      break;
    case SioType::connect_error:
      valid = p.has_data && (p.data.is_string() || p.data.is_object());
      break;
    case SioType::event:
    case SioType::binary_event:
      if (p.has_data && p.data.is_array() && !p.data.empty()) {
        Json& name = p.data[0];
        // Numeric event names are legal on the wire; handlers see their text.
        if (name.is_number_integer() || name.is_number_unsigned()) {
          name = name.dump();
          valid = true;
        } else {
          valid = name.is_string() && !is_reserved_event(name.get_ref<const std::string&>());
        }
      }
      break;
    case SioType::ack:
    case SioType::binary_ack:
      valid = p.has_data && p.data.is_array() && p.id.has_value();
      break;
  }
  if (!valid) {
    set_error(error, "invalid payload for the packet type");
    return std::nullopt;
  }
  return p;
}

std::string encode_sio(const SioPacket& packet) {
  std::string out;
  out += static_cast<char>('0' + static_cast<int>(packet.type));
  if (packet.type == SioType::binary_event || packet.type == SioType::binary_ack) {
    out += std::to_string(packet.attachments);
    out += '-';
  }
  if (!packet.nsp.empty() && packet.nsp != "/") {
    out += packet.nsp;
    out += ',';
  }
  if (packet.id) out += std::to_string(*packet.id);
  if (packet.has_data) out += dump_wire(packet.data);
  return out;
}

std::string encode_event(std::string_view event, const Json& data,
                         std::optional<std::uint64_t> ack_id) {
  SioPacket p;
  p.type = SioType::event;
  p.id = ack_id;
  p.has_data = true;
  p.data = Json::array({std::string(event), data});
  return encode_sio(p);
}

std::string encode_ack(std::uint64_t id, const Json& reply) {
  SioPacket p;
  p.type = SioType::ack;
  p.id = id;
  p.has_data = true;
  p.data = Json::array({reply});
  return encode_sio(p);
}

std::string dump_wire(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kestrove::socketio
