// JSON lines as the programs write them with --json, read back for the
// tests: every line one object, parsed whole.
#ifndef TESTS_SUPPORT_JSONLINES_H
#define TESTS_SUPPORT_JSONLINES_H

#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

namespace testjson {

// A small JSON reader, enough to hold the programs to valid JSON lines: a
// value is parsed whole or the line is refused.
struct jsonvalue {
  enum { OBJECT, ARRAY, STRING, NUMBER, BOOLEAN, NUL } type = NUL;
  std::string text;   // STRING (as UTF-8), NUMBER (as written)
  bool truth = false;
  std::vector<std::string> keys;    // OBJECT
  std::vector<jsonvalue> values;    // OBJECT (by keys), ARRAY
  const jsonvalue *field(const std::string &key) const {
    for (size_t i = 0; i < keys.size(); i++) {
      if (keys[i] == key) return &values[i];
    }
    return nullptr;
  }
  std::string string(const std::string &key) const {
    const jsonvalue *v = field(key);
    return v != nullptr && v->type == STRING ? v->text : "";
  }
};

struct jsonreader {
  const std::string &in;
  size_t at = 0;
  void space() {
    while (at < in.size() && (in[at] == ' ' || in[at] == '\t')) at++;
  }
  bool literal(const char *word) {
    size_t n = strlen(word);
    if (in.compare(at, n, word) != 0) return false;
    at += n;
    return true;
  }
  static void pututf8(uint32_t c, std::string *out) {
    if (c < 0x80) {
      *out += (char)c;
    } else if (c < 0x800) {
      *out += (char)(0xC0 | (c >> 6));
      *out += (char)(0x80 | (c & 0x3F));
    } else {
      *out += (char)(0xE0 | (c >> 12));
      *out += (char)(0x80 | ((c >> 6) & 0x3F));
      *out += (char)(0x80 | (c & 0x3F));
    }
  }
  bool string(std::string *out) {
    if (at >= in.size() || in[at] != '"') return false;
    for (at++; at < in.size(); at++) {
      unsigned char c = (unsigned char)in[at];
      if (c == '"') {
        at++;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        *out += (char)c;
        continue;
      }
      if (++at >= in.size()) return false;
      switch (in[at]) {
        case '"': case '\\': case '/': *out += in[at]; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          if (at + 4 >= in.size()) return false;
          uint32_t code = 0;
          for (int i = 1; i <= 4; i++) {
            char h = in[at + i];
            if (!isxdigit((unsigned char)h)) return false;
            code = code * 16 + (uint32_t)(isdigit((unsigned char)h) ? h - '0'
                                                                  : (tolower(h) - 'a' + 10));
          }
          at += 4;
          pututf8(code, out);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool value(jsonvalue *v) {
    space();
    if (at >= in.size()) return false;
    char c = in[at];
    if (c == '{' || c == '[') {
      v->type = c == '{' ? jsonvalue::OBJECT : jsonvalue::ARRAY;
      at++;
      space();
      if (at < in.size() && in[at] == (c == '{' ? '}' : ']')) {
        at++;
        return true;
      }
      for (;;) {
        space();
        if (c == '{') {
          std::string key;
          if (!string(&key)) return false;
          space();
          if (at >= in.size() || in[at++] != ':') return false;
          v->keys.push_back(key);
        }
        jsonvalue item;
        if (!value(&item)) return false;
        v->values.push_back(item);
        space();
        if (at >= in.size()) return false;
        if (in[at] == ',') {
          at++;
          continue;
        }
        if (in[at++] != (c == '{' ? '}' : ']')) return false;
        return true;
      }
    }
    if (c == '"') {
      v->type = jsonvalue::STRING;
      return string(&v->text);
    }
    if (literal("true") || literal("false")) {
      v->type = jsonvalue::BOOLEAN;
      v->truth = in[at - 1] == 'e' && in[at - 2] == 'u';
      return true;
    }
    if (literal("null")) return true;
    size_t start = at;
    if (at < in.size() && in[at] == '-') at++;
    size_t digits = at;
    while (at < in.size() && isdigit((unsigned char)in[at])) at++;
    if (at == digits) return false;
    // A fraction ("elapsed": 1.5) needs digits after its point.
    if (at < in.size() && in[at] == '.') {
      size_t point = ++at;
      while (at < in.size() && isdigit((unsigned char)in[at])) at++;
      if (at == point) return false;
    }
    v->type = jsonvalue::NUMBER;
    v->text = in.substr(start, at - start);
    return true;
  }
};

// Every line of output one JSON object with a known type and "version": 1;
// the first a start, the last a summary (failures are the test's). The
// status lines (which come only on a run slow enough) are checked for
// their fields and handed back apart, in statuses when it is set; the
// other objects are returned in order.
std::vector<jsonvalue> jsonlines(const std::string &output, const std::set<std::string> &known,
                                 std::vector<jsonvalue> *statuses = nullptr);

// A number field as written, or "?" when there is none.
std::string number(const jsonvalue &v, const std::string &key);

// The objects of one type.
std::vector<jsonvalue> oftype(const std::vector<jsonvalue> &lines, const std::string &type);

}  // namespace testjson

#endif  // TESTS_SUPPORT_JSONLINES_H
