// The JSON writer's two layouts: where separators, line breaks and indents go, empty
// containers, nesting, and handing over a document in parts.
#include "common/json.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace romsmith {
namespace {

using Layout = JsonWriter::Layout;

TEST(JsonWriter, FlatJoinsMembersOnOneLine) {
  JsonWriter w;
  // Without an argument a container is flat. The number is the largest 64-bit unsigned value,
  // which a signed or floating conversion would spoil.
  w.begin_object().key("a").str("x\"y").key("n").num(std::uint64_t{18446744073709551615u});
  w.key("neg").num(-3).key("b").boolean(false).key("z").null();
  w.key("list").begin_array().num(1).num(2).end_array();
  w.key("none").begin_array().end_array().key("o").begin_object().end_object().end_object();
  EXPECT_EQ(w.take(),
            "{\"a\": \"x\\\"y\", \"n\": 18446744073709551615, \"neg\": -3, \"b\": false, "
            "\"z\": null, \"list\": [1, 2], \"none\": [], \"o\": {}}");
}

// "rows" sits one level deep and gets one space, its elements two, and its closing bracket one
// again.
TEST(JsonWriter, LinesIndentOneSpacePerDepth) {
  JsonWriter w;
  w.begin_object(Layout::lines).key("k").num(1).key("rows").begin_array(Layout::lines);
  // Layout belongs to each container, so these flat objects stay on one line inside an array that
  // breaks lines.
  w.begin_object().key("id").num(7).key("on").boolean(true).end_object();
  w.begin_object().key("id").num(8).end_object();
  // An empty container closes as "[]" even in the lines layout.
  w.end_array().key("empty").begin_array(Layout::lines).end_array().end_object();
  EXPECT_EQ(w.take(),
            "{\n \"k\": 1,\n \"rows\": [\n  {\"id\": 7, \"on\": true},\n  {\"id\": 8}\n ],\n"
            " \"empty\": []\n}");
}

TEST(JsonWriter, TakeHandsOverTheDocumentInParts) {
  JsonWriter w;
  w.begin_array(Layout::lines).str("a");
  EXPECT_EQ(w.take(), "[\n \"a\"");
  // take() hands over the text but keeps the nesting state, so the next element still begins with
  // its comma and indent.
  w.str("b");
  EXPECT_EQ(w.take(), ",\n \"b\"");
  // The closing break appears because the array has had elements, although their text was already
  // taken.
  w.end_array();
  EXPECT_EQ(w.take(), "\n]");
}

}  // namespace
}  // namespace romsmith
