// Build-time generator of the embedded page table and of the window icon.
//
//   kestrove_page_table_gen pages <export folder> <out.cpp> <out.blob> <qualified function> [page...]
//   kestrove_page_table_gen icon <png file> <out.cpp> <qualified function>
//
// The page table becomes a C++ source with the perfect-hash layout and the
// entries, and a blob of brotli-compressed files that the source pulls in
// with .incbin (a large export would make a slow C++ array). Each extra page
// (the program's own pages) is added at the top level under its file name.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "desktop/pages/phf.hpp"

namespace fs = std::filesystem;
using kestrove::desktop::pages::build_phf;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes only when the text changed, so an unchanged export rebuilds nothing.
void write_if_changed(const fs::path& p, const std::string& text) {
  std::error_code ec;
  if (fs::exists(p, ec)) {
    try {
      if (read_all(p) == text) return;
    } catch (...) {
    }
  }
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string brotli(const std::string& data, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return "'sha256-" + kestrove::common::base64_encode(std::string(reinterpret_cast<char*>(md), len)) +
         "'";
}

struct Qualified {
  std::string ns, name;
};
Qualified split_name(const std::string& q) {
  const auto pos = q.rfind("::");
  if (pos == std::string::npos) return {"", q};
  return {q.substr(0, pos), q.substr(pos + 2)};
}

int gen_pages(const fs::path& dir, const fs::path& out_cpp, const fs::path& out_blob,
              const std::string& function, const std::vector<std::string>& own_pages) {
  struct File {
    std::string key;
    std::string data;
  };
  std::vector<File> files;
  std::size_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string key = "/" + fs::relative(e.path(), dir).generic_string();
    files.push_back({key, read_all(e.path())});
    total += files.back().data.size();
  }
  for (const auto& page : own_pages) {
    const std::string key = "/" + fs::path(page).filename().generic_string();
    for (const auto& f : files)
      if (f.key == key) throw std::runtime_error("the export already holds " + key);
    files.push_back({key, read_all(page)});
    total += files.back().data.size();
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  std::vector<std::string> keys;
  for (const auto& f : files) keys.push_back(f.key);
  const auto layout = build_phf(keys);
  // Highest compression for small exports; a full export stays quick to build.
  const int quality = total < (8u << 20) ? 11 : 9;

  std::string blob;
  std::ostringstream entries, hashes;
  std::size_t nhashes = 0;
  for (std::size_t slot = 0; slot < layout.order.size(); ++slot) {
    const File& f = files[layout.order[slot]];
    const std::string packed = brotli(f.data, quality);
    entries << "    {" << cpp_string(f.key) << "sv, " << blob.size() << "u, " << packed.size()
            << "u, " << f.data.size() << "u},\n";
    blob += packed;
  }
  for (const auto& f : files) {
    if (f.key.ends_with(".js") || f.key.ends_with(".mjs")) {
      hashes << "    " << cpp_string(sha256_source(f.data)) << "sv,\n";
      ++nhashes;
    }
  }
  const auto [ns, name] = split_name(function);
  const std::string sym = "kestrove_pages_blob_" + name;
  std::ostringstream cpp;
  cpp << "// Generated from " << dir.generic_string() << " by kestrove_page_table_gen; do not edit.\n"
      << "#include <array>\n#include <string_view>\n\n#include \"desktop/pages/page_table.hpp\"\n\n"
      << "__asm__(\".section .rodata\\n.balign 16\\n.globl " << sym << "\\n.hidden " << sym
      << "\\n" << sym << ":\\n.incbin \\\"" << fs::absolute(out_blob).generic_string()
      << "\\\"\\n.byte 0\\n.previous\\n\");\n"
      << "extern \"C\" const unsigned char " << sym << "[];\n\n"
      << "namespace {\nusing namespace std::string_view_literals;\n"
      << "using kestrove::desktop::pages::Displacement;\nusing kestrove::desktop::pages::PageEntry;\n"
      << "constexpr std::array<Displacement, " << layout.disps.size() << "> DISPS{{\n";
  for (const auto& d : layout.disps) cpp << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
  cpp << "}};\nconstexpr std::array<PageEntry, " << files.size() << "> ENTRIES{{\n"
      << entries.str() << "}};\nconstexpr std::array<std::string_view, " << nhashes
      << "> SCRIPT_HASHES{{\n" << hashes.str() << "}};\n}  // namespace\n\n";
  if (!ns.empty()) cpp << "namespace " << ns << " {\n";
  cpp << "const kestrove::desktop::pages::PageTable& " << name << "() {\n"
      << "  static const kestrove::desktop::pages::PageTable table(" << layout.key
      << "ull, DISPS, ENTRIES, " << sym << ", SCRIPT_HASHES);\n  return table;\n}\n";
  if (!ns.empty()) cpp << "}  // namespace " << ns << "\n";

  write_if_changed(out_blob, blob);
  write_if_changed(out_cpp, cpp.str());
  std::cout << "page table " << name << ": " << files.size() << " entries, " << layout.disps.size()
            << " displacement pairs, " << blob.size() << " bytes compressed, " << total
            << " bytes decompressed\n";
  return 0;
}

int gen_icon(const fs::path& png_path, const fs::path& out_cpp, const std::string& function) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png_path.c_str()))
    throw std::runtime_error("cannot read icon " + png_path.string() + ": " + image.message);
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
    throw std::runtime_error("cannot decode icon " + png_path.string() + ": " + image.message);
  const auto [ns, name] = split_name(function);
  std::ostringstream cpp;
  cpp << "// Generated from " << png_path.filename().generic_string()
      << " by kestrove_page_table_gen; do not edit.\n"
      << "#include \"desktop/framework/context.hpp\"\n\nnamespace {\nconstexpr unsigned char RGBA[] = {";
  for (std::size_t i = 0; i < rgba.size(); ++i)
    cpp << (i % 24 == 0 ? "\n    " : "") << static_cast<int>(rgba[i]) << ",";
  cpp << "\n};\n}  // namespace\n\n";
  if (!ns.empty()) cpp << "namespace " << ns << " {\n";
  cpp << "kestrove::desktop::framework::Icon " << name << "() {\n  return {RGBA, " << image.width
      << "u, " << image.height << "u};\n}\n";
  if (!ns.empty()) cpp << "}  // namespace " << ns << "\n";
  write_if_changed(out_cpp, cpp.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 5 && args[0] == "pages")
      return gen_pages(args[1], args[2], args[3], args[4], std::vector<std::string>(args.begin() + 5, args.end()));
    if (args.size() == 4 && args[0] == "icon") return gen_icon(args[1], args[2], args[3]);
    std::cerr << "usage: kestrove_page_table_gen pages <folder> <out.cpp> <out.blob> <function> [page...]\n"
                 "       kestrove_page_table_gen icon <png> <out.cpp> <function>\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "kestrove_page_table_gen: " << e.what() << "\n";
    return 1;
  }
}
