// Reads TOML documents from standard input, each framed as its length in bytes, a line break
// and the bytes, and prints one JSON line for each: what the configuration reader makes of it
// after the guard. {"refused":true} when the guard keeps it from the reader,
// {"error":"..."} when the reader fails, else {"value":TREE}, where a table is an object, an
// array a list and every other value a pair of its type and its text (["string","a"],
// ["integer","7"], ["float","0.5"], ["boolean","true"]; dates and times as ["datetime",""]). A test
// tool.
#include <charconv>
#include <iostream>
#include <string>
#include <string_view>

#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "quarl/toml_guard.h"

namespace {

void writeJsonString(std::ostream& out, std::string_view s) {
  out << '"';
  for (char c : s) {
    auto uc = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out << '\\' << c;
    } else if (uc < 0x20 || uc == 0x7F) {
      const char* hex = "0123456789abcdef";
      out << "\\u00" << hex[uc >> 4] << hex[uc & 0xF];
    } else {
      out << c;
    }
  }
  out << '"';
}

void writeScalar(std::ostream& out, std::string_view type, std::string_view text) {
  out << '[';
  writeJsonString(out, type);
  out << ',';
  writeJsonString(out, text);
  out << ']';
}

void writeNode(std::ostream& out, const toml::node& n) {
  if (const toml::table* t = n.as_table()) {
    out << '{';
    bool first = true;
    for (const auto& [key, value] : *t) {
      if (!first) out << ',';
      first = false;
      writeJsonString(out, key.str());
      out << ':';
      writeNode(out, value);
    }
    out << '}';
  } else if (const toml::array* a = n.as_array()) {
    out << '[';
    for (size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out << ',';
      writeNode(out, *a->get(i));
    }
    out << ']';
  } else if (const auto* s = n.as_string()) {
    writeScalar(out, "string", s->get());
  } else if (const auto* i = n.as_integer()) {
    writeScalar(out, "integer", std::to_string(i->get()));
  } else if (const auto* b = n.as_boolean()) {
    writeScalar(out, "boolean", b->get() ? "true" : "false");
  } else if (const auto* f = n.as_floating_point()) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f->get());
    writeScalar(out, "float", ec == std::errc() ? std::string_view(buf, end - buf) : "?");
  } else {
    writeScalar(out, "datetime", "");
  }
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  size_t size = 0;
  while (std::cin >> size) {
    std::cin.get();  // the line break after the length
    std::string doc(size, '\0');
    if (!std::cin.read(doc.data(), static_cast<std::streamsize>(size))) return 1;
    std::optional<std::string> readable = quarl::TextForTomlReader(doc);
    if (!readable) {
      std::cout << "{\"refused\":true}\n";
      continue;
    }
    toml::parse_result parsed = toml::parse(*readable);
    if (!parsed) {
      std::cout << "{\"error\":";
      writeJsonString(std::cout, parsed.error().description());
      std::cout << "}\n";
      continue;
    }
    std::cout << "{\"value\":";
    writeNode(std::cout, parsed.table());
    std::cout << "}\n";
  }
  std::cout.flush();
  return 0;
}
