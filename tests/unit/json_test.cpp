#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace core::json {
namespace {

// ---- output ----

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain é 😀", "\"plain é 😀\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""},  // neighbour of U+2028 stays as is
      {"q\" b\\ /", R"("q\" b\\ /")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xff", R"("\ufffd")"},
      {"a\xC3", R"("a\ufffd")"},                              // truncated sequence
      {"\xE2\x80", R"("\ufffd\ufffd")"},                      // truncated three-byte sequence
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    Writer w;
    w.String(c.in);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.str(), c.want) << c.in;
  }
}

// Plain text is copied eight bytes at a time: every byte that needs an escape must be
// caught at each position of a word and of the tail behind the last whole word.
TEST(JsonWriter, StringEscapesAtEveryPosition) {
  struct Special {
    std::string in;
    std::string want;
  };
  const Special specials[] = {
      {"\"", R"(\")"},          {"\\", R"(\\)"},
      {"<", R"(\u003c)"},       {">", R"(\u003e)"},
      {"&", R"(\u0026)"},       {"\n", R"(\n)"},
      {"\x1f", R"(\u001f)"},    {"\xff", R"(\ufffd)"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x80\xA8", R"(\u2028)"},
      {"\x7f", "\x7f"},         {" ", " "},
  };
  for (const auto& sp : specials) {
    for (std::size_t pos = 0; pos < 19; ++pos) {
      const std::string plain = "abcdefghijklmnopqrs";
      std::string in = plain.substr(0, pos) + sp.in + plain.substr(pos);
      std::string want = "\"" + plain.substr(0, pos) + sp.want + plain.substr(pos) + "\"";
      Writer w;
      w.String(in);
      EXPECT_EQ(w.str(), want) << "at " << pos << ": " << in;
    }
  }
}

TEST(JsonWriter, Doubles) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.2345e-10, "1.2345e-10"},
      {1.5e-300, "1.5e-300"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {999999999999999868928.0, "999999999999999900000"},  // largest double below 1e21
      {123456789012345678.0, "123456789012345680"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.Double(c.in);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.str(), c.want) << c.in;
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(Encode(Value(bad)).has_value()) << bad;
  }
}

TEST(JsonWriter, RawValue) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nullopt: the writer fails
  };
  const Case cases[] = {
      {"", "null"},
      {" null ", "null"},
      {"\t{ \"b\" : 1 ,\r\n \"a\" : [ 1.50 , -0 , 1E+2, true, false, {} , [ ] ] }\n",
       R"({"b":1,"a":[1.50,-0,1E+2,true,false,{},[]]})"},
      {R"({ "k y" : " spaced  out " })", R"({"k y":" spaced  out "})"},
      {R"({"<k>":"<a href=\"x\">&amp;</a>"})",
       R"({"\u003ck\u003e":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e"})"},
      {R"("\u00e9\/\\\"\n\u2028\ud83d\ude00")", R"("\u00e9\/\\\"\n\u2028\ud83d\ude00")"},
      {"\"a\xE2\x80\xA8 b\xE2\x80\xA9 é\"", R"("a\u2028 b\u2029 é")"},
      {"   ", std::nullopt},
      {R"({"a":1,})", std::nullopt},
      {R"({"a":1} x)", std::nullopt},
      {"1 2", std::nullopt},
      {"[1", std::nullopt},
      {"tru", std::nullopt},
      {"'a'", std::nullopt},
      {"\"\xff\"", std::nullopt},
  };
  for (const auto& c : cases) {
    Writer w;
    w.RawValue(c.in);
    EXPECT_EQ(w.ok(), c.want.has_value()) << c.in;
    if (c.want) {
      EXPECT_EQ(w.str(), *c.want) << c.in;
    }
  }
}

TEST(JsonWriter, SeparatesNestedValues) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-9007199254740993);
  w.RawValue(" { } ");
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.RawValue("");
  w.EndArray();
  w.Key("b");
  w.RawValue(" [1, 2] ");
  w.Key("c");
  w.Bool(false);
  w.EndObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.str(), R"({"a":[-9007199254740993,{},null,{},null],"b":[1,2],"c":false})");
}

// A malformed raw member is compacted part way before it fails: none of that may remain.
TEST(JsonWriter, MalformedRawMemberIsTakenBack) {
  Writer w;
  w.BeginArray();
  w.Int(1);
  w.RawValue(R"([{"a":[1,2)");
  w.BeginObject();
  w.Key("k");
  w.RawValue(R"({"x":1} trailing)");
  w.Key("m");
  w.RawValue(R"( {"y" : 2} )");
  w.EndObject();
  w.EndArray();
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.str(), R"([1,null,{"k":null,"m":{"y":2}}])");
}

// Output far beyond the writer's first buffer, with escapes at every kind of position:
// each piece must land where it belongs while the buffer grows.
TEST(JsonWriter, LongOutputMatchesPieceByPiece) {
  Writer w;
  std::string want = "{";
  w.BeginObject();
  for (int i = 0; i < 300; ++i) {
    std::string key = "key" + std::to_string(i);
    std::string want_key = key;
    if (i % 7 == 0) {
      key += "<&>";
      want_key += R"(\u003c\u0026\u003e)";
    }
    std::string value(static_cast<std::size_t>(i % 40), static_cast<char>('a' + i % 26));
    std::string want_value = value;
    if (i % 5 == 0) {
      value += "\xC3\xA9\xE2\x80\xA8\xFF\"";
      want_value += "\xC3\xA9\\u2028\\ufffd\\\"";
    }
    w.Key(key);
    if (i % 3 == 0) {
      w.BeginArray();
      w.String(value);
      w.Bool(i % 2 == 0);
      w.EndArray();
      want += (i ? "," : "") + ("\"" + want_key + "\":[\"" + want_value + "\",") +
              (i % 2 == 0 ? "true" : "false") + "]";
    } else {
      w.String(value);
      want += (i ? "," : "") + ("\"" + want_key + "\":\"" + want_value + "\"");
    }
  }
  w.EndObject();
  want += "}";
  ASSERT_TRUE(w.ok());
  EXPECT_GT(want.size(), 8000u);
  EXPECT_EQ(w.str(), want);
}

TEST(JsonWriter, ValueObjectsSortKeysByBytes) {
  Object o{{"b", 1},
           {"a", Array{Value(true), Value(nullptr), Value(2.5), Value("x")}},
           {"\xC3\xA9", Raw{" {\"z\": 1} "}},
           {"A", Object{{"y", 1}, {"x", Raw{}}}},
           {"z", Object{}}};
  EXPECT_EQ(Encode(Value(o)).value(),
            "{\"A\":{\"x\":null,\"y\":1},\"a\":[true,null,2.5,\"x\"],\"b\":1,\"z\":{},"
            "\"\xC3\xA9\":{\"z\":1}}");
  EXPECT_FALSE(Encode(Value(Object{{"bad", Raw{"{"}}})).has_value());
}

struct Item {
  std::string name;
  std::optional<int> rank;
  static constexpr auto Fields() {
    using T = Item;
    return std::tuple{TARVO_FIELD(name), TARVO_FIELD(rank)};
  }
};

struct Card {
  Uuid id;
  std::string title;
  std::optional<std::string> note;
  std::optional<std::string> hint;
  std::vector<Item> items;
  std::vector<Item> extras;
  std::string label;
  int count = 0;
  double score = 0;
  bool done = false;
  std::vector<std::string> tags;
  Raw data;
  Raw meta;
  Timestamp at;
  static constexpr auto Fields() {
    using T = Card;
    return std::tuple{TARVO_FIELD(id),
                      TARVO_FIELD(title),
                      TARVO_FIELD(note),
                      TARVO_FIELD(hint, kOmitEmpty),
                      TARVO_FIELD(items),
                      TARVO_FIELD(extras),
                      TARVO_FIELD(label, kOmitEmpty),
                      TARVO_FIELD(count, kOmitEmpty),
                      TARVO_FIELD(score, kOmitEmpty),
                      TARVO_FIELD(done, kOmitEmpty),
                      TARVO_FIELD(tags, kOmitEmpty),
                      TARVO_FIELD(data),
                      TARVO_FIELD(meta, kOmitEmpty),
                      TARVO_FIELD(at, kOmitEmpty)};
  }
};

TEST(JsonRecord, EncodesFieldsInOrderWithOmission) {
  Card c;
  c.id = *ParseUUID("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  c.title = "a<b";
  c.items = {{"x", 1}, {"y", std::nullopt}};
  EXPECT_EQ(Encode(c).value(),
            R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","title":"a\u003cb","note":null,)"
            R"("items":[{"name":"x","rank":1},{"name":"y","rank":null}],"extras":[],"data":null})");

  c.note = "";
  c.hint = "";  // an optional holding "" is not empty
  c.items.clear();
  c.label = "l";
  c.count = -1;
  c.score = 0.5;
  c.done = true;
  c.tags = {"t"};
  c.data = Raw{R"({ "k": [1] })"};
  c.meta = Raw{"false"};
  c.at = Timestamp{"2025-03-30T10:15:00Z"};
  EXPECT_EQ(Encode(c).value(),
            R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","title":"a\u003cb","note":"",)"
            R"("hint":"","items":[],"extras":[],"label":"l","count":-1,"score":0.5,"done":true,)"
            R"("tags":["t"],"data":{"k":[1]},"meta":false,"at":"2025-03-30T10:15:00Z"})");

  c.data = Raw{"{"};
  EXPECT_FALSE(Encode(c).has_value());
}

// ---- input ----

TEST(JsonParse, RawSpansAreExactSource) {
  const std::string src =
      " {\"a\" : [1, 2.50e1 ,\"x\\n\", {} ], \"b\":{\"c\":null}, \"t\":true} {}";
  auto n = Parse(src);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(n->kind, Node::Kind::kObject);
  EXPECT_EQ(n->raw, src.substr(1, src.size() - 4));
  ASSERT_EQ(n->members.size(), 3u);
  const Node& a = n->members[0].second;
  EXPECT_EQ(n->members[0].first, "a");
  EXPECT_EQ(a.raw, "[1, 2.50e1 ,\"x\\n\", {} ]");
  ASSERT_EQ(a.items.size(), 4u);
  EXPECT_EQ(a.items[1].raw, "2.50e1");
  EXPECT_EQ(a.items[1].text, "2.50e1");
  EXPECT_EQ(a.items[2].raw, "\"x\\n\"");
  EXPECT_EQ(a.items[2].text, "x\n");
  EXPECT_EQ(a.items[3].raw, "{}");
  EXPECT_EQ(n->members[1].second.raw, "{\"c\":null}");
  EXPECT_EQ(n->members[1].second.members[0].second.raw, "null");
  EXPECT_TRUE(n->members[2].second.boolean);
}

TEST(JsonParse, IgnoresTextAfterFirstValue) {
  struct Case {
    const char* in;
    Node::Kind kind;
    const char* raw;
  };
  const Case cases[] = {
      {"{} {\"a\":1}", Node::Kind::kObject, "{}"},
      {"1 2", Node::Kind::kNumber, "1"},
      {"[1]x", Node::Kind::kArray, "[1]"},
      {"\"a\"b", Node::Kind::kString, "\"a\""},
      {"\n\t null,", Node::Kind::kNull, "null"},
      {"-0.5e-3]", Node::Kind::kNumber, "-0.5e-3"},
      {"01", Node::Kind::kNumber, "0"},
      {"{}\xff", Node::Kind::kObject, "{}"},
  };
  for (const auto& c : cases) {
    auto n = Parse(c.in);
    ASSERT_TRUE(n.has_value()) << c.in;
    EXPECT_EQ(n->kind, c.kind) << c.in;
    EXPECT_EQ(n->raw, c.raw) << c.in;
  }
}

TEST(JsonParse, RejectsMalformedInput) {
  const std::string cases[] = {
      "",
      "  \n",
      "{",
      R"({"a":1,})",
      "[1,]",
      "[1 2]",
      "[01]",
      R"({"a" 1})",
      "{1:2}",
      "{'a':1}",
      "// c\n1",
      "/* c */ 1",
      "-",
      "1.",
      ".5",
      "1e",
      "+1",
      "nul",
      "True",
      "NaN",
      R"("unterminated)",
      R"("bad \x escape")",
      R"("short \u12")",
      "\"tab\tinside\"",
      "\"\xff\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "{\"\xff\":1}",
  };
  for (const auto& c : cases) {
    auto n = Parse(c);
    ASSERT_FALSE(n.has_value()) << c;
    EXPECT_EQ(n.error().kind(), ErrorKind::kInvalid);
    EXPECT_TRUE(n.error().message().starts_with("json: ")) << n.error().message();
  }
  EXPECT_EQ(Parse("").error().message(), "json: unexpected end of input");
  EXPECT_EQ(Parse("[1,").error().message(), "json: unexpected end of input");
  EXPECT_EQ(Parse("[tru").error().message(), "json: unexpected end of input");
}

TEST(JsonParse, DecodesEscapesAndSurrogates) {
  struct Case {
    const char* in;
    std::string want;
  };
  const Case cases[] = {
      {R"("\u00e9\u20AC")", "é€"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\uD83D\uDE00")", "😀"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("\ude00x")", "\xEF\xBF\xBDx"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD😀"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"\"é 😀\"", "é 😀"},
  };
  for (const auto& c : cases) {
    auto n = Parse(c.in);
    ASSERT_TRUE(n.has_value()) << c.in;
    EXPECT_EQ(n->text, c.want) << c.in;
  }
}

TEST(JsonParse, BoundsNestingDepth) {
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  auto parses = [](const std::string& text) { return Parse(text).has_value(); };
  EXPECT_TRUE(parses(nested(kMaxDepth, "[", "]")));
  EXPECT_TRUE(parses(nested(kMaxDepth, "{\"a\":", "}")));
  EXPECT_FALSE(parses(nested(kMaxDepth + 1, "[", "]")));
  EXPECT_FALSE(parses(nested(kMaxDepth + 1, "{\"a\":", "}")));
  EXPECT_FALSE(parses(nested(100000, "[", "]")));
  EXPECT_FALSE(parses(std::string(100000, '[')));
  Writer w;
  w.RawValue(nested(100000, "{\"a\":", "}"));
  EXPECT_FALSE(w.ok());
}

struct Request {
  std::string title;
  int count = 0;
  long long big = 0;
  double ratio = 0;
  bool done = false;
  std::optional<Uuid> case_id;
  Timestamp due;
  std::optional<int> limit;
  std::vector<std::string> tags;
  std::vector<Item> items;
  Item lead;
  Patch<std::string> note;
  Patch<Uuid> owner;
  Raw meta;
  static constexpr auto Fields() {
    using T = Request;
    return std::tuple{TARVO_FIELD(title), TARVO_FIELD(count), TARVO_FIELD(big),
                      TARVO_FIELD(ratio), TARVO_FIELD(done),  TARVO_FIELD(case_id),
                      TARVO_FIELD(due),   TARVO_FIELD(limit), TARVO_FIELD(tags),
                      TARVO_FIELD(items), TARVO_FIELD(lead),  TARVO_FIELD(note),
                      TARVO_FIELD(owner), TARVO_FIELD(meta)};
  }
};

TEST(JsonDecode, RejectsBadBodiesAndWrongTypes) {
  const std::string cases[] = {
      "",
      "   ",
      R"({"title":"a",})",
      R"({"title":5})",
      R"({"title":"\xff"})",
      R"({"count":"5"})",
      R"({"count":1.5})",
      R"({"count":1.0})",
      R"({"count":1e2})",
      R"({"count":3000000000})",
      R"({"big":9223372036854775808})",
      R"({"ratio":"1"})",
      R"({"ratio":1e400})",
      R"({"done":"true"})",
      R"({"done":1})",
      R"({"case_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c"})",
      R"({"case_id":"6ba7b810-9dad-11d1-80b4-00c04fd430cg"})",
      R"({"case_id":5})",
      R"({"due":"2025-03-30"})",
      R"({"due":"2025-03-30T10:15:00"})",
      R"({"due":"2025-02-30T10:15:00Z"})",
      R"({"tags":"a"})",
      R"({"tags":[1]})",
      R"({"items":[{"rank":"1"}]})",
      R"({"lead":[]})",
      R"({"note":5})",
      R"({"owner":"x"})",
      // U+0000 anywhere: PostgreSQL cannot store it, and cutting the text there changes it
      R"({"title":"Frist verl\u00e4ngert\u0000 NICHT bis 5.3."})",
      R"({"tags":["a","\u0000"]})",
      R"({"meta":{"k":"\u0000"}})",
      R"({"unknown":"\u0000"})",
      R"({"title\u0000x":"t"})",
      "[]",
      R"("title")",
      "1",
  };
  for (const auto& c : cases) {
    Request r;
    auto st = Decode(c, r);
    ASSERT_FALSE(st.has_value()) << c;
    EXPECT_EQ(st.error().kind(), ErrorKind::kInvalid) << c;
  }
}

TEST(JsonDecode, FillsFieldsByExactOrFoldedName) {
  Request r;
  ASSERT_TRUE(Decode(R"({"TITLE":"t","Count":-2147483648,"big":-9223372036854775808,)"
                     R"("ratio":1,"DONE":true,"case_id":"{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}",)"
                     R"("Due":"2025-03-30T10:15:00.50+02:00","limit":-0,"tags":["a","b"],)"
                     R"("items":[{"NAME":"x","rank":2},{"name":"y"}],"lead":{"name":"z"},)"
                     R"("unknown":{"deep":[1,{"x":null}]},"meta":{ "k" : [1, 2] }})"
                     R"( {"title":"second"})",
                     r)
                  .has_value());
  EXPECT_EQ(r.title, "t");
  EXPECT_EQ(r.count, -2147483648);
  EXPECT_EQ(r.big, std::numeric_limits<long long>::min());
  EXPECT_EQ(r.ratio, 1.0);
  EXPECT_TRUE(r.done);
  ASSERT_TRUE(r.case_id.has_value());
  EXPECT_EQ(r.case_id->ToString(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(r.due.text, "2025-03-30T10:15:00.50+02:00");
  EXPECT_EQ(r.limit, 0);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].name, "x");
  EXPECT_EQ(r.items[0].rank, 2);
  EXPECT_EQ(r.items[1].rank, std::nullopt);
  EXPECT_EQ(r.lead.name, "z");
  EXPECT_EQ(r.meta.text, R"({ "k" : [1, 2] })");
}

struct Pair {
  std::string lower;
  std::string upper;
  static constexpr auto Fields() {
    using T = Pair;
    return std::tuple{F("key", &T::lower), F("KEY", &T::upper)};
  }
};

TEST(JsonDecode, PrefersExactNameOverFoldedMatch) {
  struct Case {
    const char* body;
    const char* lower;
    const char* upper;
  };
  const Case cases[] = {
      {R"({"KEY":"u"})", "", "u"},
      {R"({"key":"l"})", "l", ""},
      {R"({"Key":"f"})", "f", ""},  // folded: the first field in order
      {R"({"KEY":"u","key":"l"})", "l", "u"},
      {R"({"kéy":"x","ke":"y","keys":"z"})", "", ""},
  };
  for (const auto& c : cases) {
    Pair p;
    ASSERT_TRUE(Decode(c.body, p).has_value()) << c.body;
    EXPECT_EQ(p.lower, c.lower) << c.body;
    EXPECT_EQ(p.upper, c.upper) << c.body;
  }
}

TEST(JsonDecode, DuplicateMembersLastWins) {
  Request r;
  ASSERT_TRUE(
      Decode(R"({"title":"first","count":1,"TITLE":"second","count":2,"note":"n","note":null})", r)
          .has_value());
  EXPECT_EQ(r.title, "second");
  EXPECT_EQ(r.count, 2);
  EXPECT_TRUE(r.note.IsNull());

  auto n = Parse(R"({"sub":"a","x":1,"sub":"b"})");
  ASSERT_TRUE(n.has_value());
  ASSERT_NE(n->Find("sub"), nullptr);
  EXPECT_EQ(n->Find("sub")->text, "b");
  EXPECT_EQ(n->Find("SUB"), nullptr);  // exact names only
  EXPECT_EQ(n->Find("y"), nullptr);
}

TEST(JsonDecode, EscapedBackslashBeforeU0000IsPlainText) {
  std::string s;
  ASSERT_TRUE(Decode(R"("\\u0000")", s).has_value());
  EXPECT_EQ(s, "\\u0000");
  EXPECT_FALSE(ParseText(R"("\u00001")").has_value());
}

TEST(JsonDecode, NullHandling) {
  Request r;
  r.title = "keep";
  r.count = 7;
  r.tags = {"t"};
  r.lead.name = "kept";
  r.limit = 5;
  ASSERT_TRUE(Decode("null", r).has_value());
  EXPECT_EQ(r.title, "keep");
  EXPECT_EQ(r.limit, 5);

  ASSERT_TRUE(Decode(R"({"title":null,"count":null,"tags":null,"lead":null,"limit":null,)"
                     R"("case_id":null,"due":null,"meta":null})",
                     r)
                  .has_value());
  EXPECT_EQ(r.title, "keep");
  EXPECT_EQ(r.count, 7);
  EXPECT_EQ(r.tags, std::vector<std::string>{"t"});
  EXPECT_EQ(r.lead.name, "kept");
  EXPECT_EQ(r.limit, std::nullopt);
  EXPECT_EQ(r.case_id, std::nullopt);
  EXPECT_EQ(r.due.text, "");
  EXPECT_EQ(r.meta.text, "null");
}

TEST(JsonDecode, PatchDistinguishesAbsentNullAndValue) {
  struct Case {
    const char* body;
    bool present;
    std::optional<std::string> note;
    bool owner_present;
    bool owner_value;
  };
  const Case cases[] = {
      {"{}", false, std::nullopt, false, false},
      {R"({"note":null,"owner":null})", true, std::nullopt, true, false},
      {R"({"NOTE":"","owner":"6ba7b8109dad11d180b400c04fd430c8"})", true, "", true, true},
      {R"({"note":"n"})", true, "n", false, false},
  };
  for (const auto& c : cases) {
    Request r;
    ASSERT_TRUE(Decode(c.body, r).has_value()) << c.body;
    EXPECT_EQ(r.note.present, c.present) << c.body;
    EXPECT_EQ(r.note.IsNull(), c.present && !c.note) << c.body;
    EXPECT_EQ(r.note.value, c.note) << c.body;
    EXPECT_EQ(r.owner.present, c.owner_present) << c.body;
    EXPECT_EQ(r.owner.HasValue(), c.owner_value) << c.body;
  }
}

TEST(JsonDecode, TopLevelValuesOtherThanRecords) {
  std::vector<int> v;
  ASSERT_TRUE(Decode(" [1, -2, 3] trailing", v).has_value());
  EXPECT_EQ(v, (std::vector<int>{1, -2, 3}));
  Raw raw;
  ASSERT_TRUE(Decode(" {\"a\": \"\\u003c\"}  ", raw).has_value());
  EXPECT_EQ(raw.text, "{\"a\": \"\\u003c\"}");
  double d = 0;
  ASSERT_TRUE(Decode("-2.5e-3", d).has_value());
  EXPECT_EQ(d, -2.5e-3);
  long l = 0;
  EXPECT_FALSE(Decode("1.5", l).has_value());
}

TEST(JsonEqualFold, ComparesAsciiLettersOnly) {
  EXPECT_TRUE(EqualFoldASCII("Case_ID", "case_id"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("case", "cases"));
  EXPECT_FALSE(EqualFoldASCII("a_b", "a-b"));
  EXPECT_FALSE(EqualFoldASCII("@", "`"));  // differ by the case bit but are not letters
  EXPECT_FALSE(EqualFoldASCII("\xC3\xA9", "\xC3\x89"));
}

}  // namespace
}  // namespace core::json
