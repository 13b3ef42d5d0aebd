#include "desktop/pages/page_table.hpp"

#include <brotli/decode.h>

#include "desktop/pages/mime.hpp"

namespace kestrove::desktop::pages {

const PageEntry* PageTable::find(std::string_view key) const {
  if (entries_.empty() || disps_.empty()) return nullptr;
  const auto slot = phf_lookup(key_, disps_.data(), disps_.size(), key,
                               static_cast<std::uint32_t>(entries_.size()));
  const PageEntry& e = entries_[slot];
  return e.path == key ? &e : nullptr;
}

const PageEntry* PageTable::resolve(std::string_view request_path) const {
  if (request_path.empty()) return find("/index.html");
  const std::string path(request_path);
  for (const std::string& candidate : {path, path + ".html", path + "/index.html"})
    if (const PageEntry* e = find(candidate)) return e;
  return find("/index.html");
}

std::optional<std::string> PageTable::bytes(const PageEntry& entry) const {
  std::string out(entry.raw_size, '\0');
  std::size_t decoded = out.size();
  if (BrotliDecoderDecompress(entry.size, blob_ + entry.offset, &decoded,
                              reinterpret_cast<std::uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != entry.raw_size)
    return std::nullopt;
  return out;
}

std::optional<ServedPage> PageTable::serve(std::string_view request_path) const {
  const PageEntry* e = resolve(request_path);
  if (!e) return std::nullopt;
  auto data = bytes(*e);
  if (!data) return std::nullopt;
  return ServedPage{std::string(e->path), std::string(mime_type_for(e->path)), std::move(*data)};
}

}  // namespace kestrove::desktop::pages
