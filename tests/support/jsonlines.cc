/*
 * Splits a program's output at its newlines, parses each piece with jsonreader and checks the
 * fields that the tests rely on. Failures are recorded through EXPECT, so checking goes on after a
 * bad line. Status objects are kept out of the returned list, so they cannot displace its start or
 * summary.
 */
#include "tests/support/jsonlines.h"

#include <gtest/gtest.h>

namespace testjson {

std::vector<jsonvalue> jsonlines(const std::string &output, const std::set<std::string> &known,
                                 std::vector<jsonvalue> *statuses) {
  std::vector<jsonvalue> lines;
  size_t begin = 0;
  while (begin < output.size()) {
    size_t end = output.find('\n', begin);
    EXPECT_NE(end, std::string::npos) << "the last line has no end";
    // Going on with npos would wrap begin to 0 and read the output again without end.
    if (end == std::string::npos) break;
    std::string line = output.substr(begin, end - begin);
    jsonvalue v;
    jsonreader reader{line};
    // value() stops after one value, so the position check is what refuses trailing text such as a
    // second object.
    EXPECT_TRUE(reader.value(&v) && reader.at == line.size()) << "not JSON: " << line;
    EXPECT_EQ(v.type, jsonvalue::OBJECT) << line;
    EXPECT_TRUE(v.string("type") == "status" || known.count(v.string("type"))) << line;
    EXPECT_EQ(number(v, "version"), "1") << line;
    if (v.string("type") == "status") {
      // Done so far always; the totals a number, or null when not known.
      for (const char *field : {"entries_done", "bytes_done", "elapsed"}) {
        const jsonvalue *n = v.field(field);
        EXPECT_TRUE(n != nullptr && n->type == jsonvalue::NUMBER) << field << ": " << line;
      }
      for (const char *field : {"entries", "bytes", "left"}) {
        const jsonvalue *n = v.field(field);
        EXPECT_TRUE(n != nullptr && (n->type == jsonvalue::NUMBER || n->type == jsonvalue::NUL))
            << field << ": " << line;
      }
      if (statuses != nullptr) statuses->push_back(v);
    } else {
      lines.push_back(v);
    }
    begin = end + 1;
  }
  EXPECT_GE(lines.size(), 2u) << output;
  // front() and back() need a non-empty list, and the expectation above does not stop the
  // function.
  if (lines.size() >= 2) {
    EXPECT_EQ(lines.front().string("type"), "start");
    EXPECT_EQ(lines.back().string("type"), "summary");
  }
  return lines;
}

std::string number(const jsonvalue &v, const std::string &key) {
  const jsonvalue *n = v.field(key);
  return n != nullptr && n->type == jsonvalue::NUMBER ? n->text : "?";
}

std::vector<jsonvalue> oftype(const std::vector<jsonvalue> &lines, const std::string &type) {
  std::vector<jsonvalue> found;
  for (const jsonvalue &v : lines) {
    if (v.string("type") == type) found.push_back(v);
  }
  return found;
}

}  // namespace testjson
