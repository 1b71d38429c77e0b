/*
 * Tests the JSON form of a manifest: Marshal's exact bytes and escapes, ID as the hash of those
 * bytes, the lenient general decoder, the fast reader for the written form, and the path and chunk
 * checks that Unmarshal adds on top of UnmarshalUnchecked. Marshal writes the members in the order
 * Path, Mode, Size, Chunks, modes in decimal and an empty chunk list as null. UnmarshalCanonical
 * accepts only that written form, while UnmarshalAnyForm and UnmarshalUnchecked must agree on
 * every other input.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "chunk/chunk.hpp"
#include "manifest/manifest.hpp"

namespace varnix::manifest {
namespace {

// Each is 64 lower-case hex digits, the only spelling of a chunk hash the decoders accept.
const std::string H1(64, 'a'), H2(64, 'b'), H3(64, 'c');

chunk::Digest digest(const std::string& hex) {
  chunk::Digest d{};
  EXPECT_TRUE(chunk::parseDigest(hex, d)) << hex;
  return d;
}
// Parsed once when the test program starts, so every test shares the same digests.
const chunk::Digest D1 = digest(H1), D2 = digest(H2), D3 = digest(H3);

TEST(Marshal, ExactBytes) {
  // Modes 420 and 493 are 0644 and 0755 in decimal, the way Marshal writes them.
  Manifest m{{
      {"a.txt", 420, 5, {D1}},
      {"empty", 420, 0, {}},
      {"img/logo.png", 493, 812, {D2, D3}},
  }};
  auto b = m.Marshal();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "{\"Entries\":[{\"Path\":\"a.txt\",\"Mode\":420,\"Size\":5,\"Chunks\":[\"" + H1 +
                    "\"]},{\"Path\":\"empty\",\"Mode\":420,\"Size\":0,\"Chunks\":null},{\"Path\":\"img/logo.png\","
                    "\"Mode\":493,\"Size\":812,\"Chunks\":[\"" +
                    H2 + "\",\"" + H3 + "\"]}]}");
  auto id = m.ID();
  ASSERT_TRUE(id);
  // ID is the hash of exactly the marshaled bytes.
  EXPECT_EQ(*id, chunk::Hash(*b));
}

TEST(Marshal, NoEntriesIsAnEmptyArray) {
  EXPECT_EQ(*Manifest{}.Marshal(), "{\"Entries\":[]}");
}

TEST(Marshal, StringEscapes) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"l\xE2\x80\xA8p\xE2\x80\xA9", R"("l\u2028p\u2029")"},
      {"bad\xFFx", R"("bad\ufffdx")"},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    Manifest m{{{c.path, 420, 0, {}}}};
    EXPECT_EQ(*m.Marshal(), "{\"Entries\":[{\"Path\":" + c.want + ",\"Mode\":420,\"Size\":0,\"Chunks\":null}]}");
  }
  // Control characters decode back to themselves.
  Manifest m{{{"tab\there\nnl\x01", 420, 0, {}}}};
  auto back = Unmarshal(*m.Marshal());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(Unmarshal, RoundTrip) {
  Manifest m{{
      {"a-b", 0644, 1, {D1}},
      {"a.txt", 0755, 1LL << 40, {D1, D2, D3}},
      {"a/b", 0, 0, {}},
      {"x<y", 0777, 3, {D3}},
  }};
  auto back = Unmarshal(*m.Marshal());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(*back->ID(), *m.ID());
}

TEST(Unmarshal, LenientForms) {
  struct Case {
    std::string doc;
    Manifest want;
  } cases[] = {
      {R"({"entries":[{"path":"a","mode":420,"size":1,"chunks":[")" + H1 + R"("]}]})", {{{"a", 420, 1, {D1}}}}},
      {R"({"Entries":[{"Chunks":["a)" + H1.substr(1) + R"("],"Path":"a"}]})", {{{"a", 0, 0, {D1}}}}},
      {R"({"ENTRIES":[{"PATH":"a","MoDe":1,"SIZE":2,"CHUNKS":null}]})", {{{"a", 1, 2, {}}}}},
      {R"({"Entries":[{"Path":"a","Extra":{"x":[1,{"y":null}]},"Mode":7,"Chunks":[]}],"Other":[[]],"More":1})",
       {{{"a", 7, 0, {}}}}},
      {R"({"Entries":[{"Path":null,"Mode":null,"Size":null,"Chunks":null}]})", {{{"", 0, 0, {}}}}},
      {R"({"Entries":[{}]})", {{{"", 0, 0, {}}}}},
      {R"({"Entries":null})", {}},
      {R"({})", {}},
      {R"(null)", {}},
      {" {\"Entries\" : [ ] } \n", {}},
      // The Kelvin sign folds to k and the long s to s, as in other decoders.
      {"{\"Entries\":[{\"\xC5\xBFize\":9,\"Path\":\"\\u003c\"}]}", {{{"<", 0, 9, {}}}}},
  };
  for (const auto& c : cases) {
    // The decoding alone: an empty path is refused by the checks of paths.
    auto m = UnmarshalUnchecked(c.doc);
    ASSERT_TRUE(m) << c.doc << ": " << m.error().message();
    EXPECT_EQ(*m, c.want) << c.doc;
    // An entry with an empty path decodes here, but Unmarshal must refuse exactly those documents.
    bool named = !m->Entries.empty() && m->Entries[0].Path.empty();
    EXPECT_EQ(static_cast<bool>(Unmarshal(c.doc)), !named) << c.doc;
  }
}

// The fast reader takes exactly what the encoder writes; every other form
// goes to the general decoder, which must give what it gave before.
TEST(UnmarshalCanonical, TakesTheWrittenFormOnly) {
  const std::string entry = R"({"Path":"a","Mode":420,"Size":5,"Chunks":[")" + H1 + R"("]})";
  // The written forms include the largest mode, 4294967295, and the smallest and largest sizes a
  // signed 64-bit value holds.
  const std::string written[] = {
      R"({"Entries":[]})",
      "{\"Entries\":[" + entry + "]}",
      "{\"Entries\":[{\"Path\":\"e\",\"Mode\":0,\"Size\":0,\"Chunks\":null},{\"Path\":\"\xC3\xA9/x y\",\"Mode\":"
      "4294967295,\"Size\":9223372036854775807,\"Chunks\":[\"" + H2 + "\",\"" + H2 + "\"]}]}",
      R"({"Entries":[{"Path":"n","Mode":1,"Size":-9223372036854775808,"Chunks":null}]})",
  };
  for (const auto& doc : written) {
    auto fast = UnmarshalCanonical(doc);
    ASSERT_TRUE(fast) << doc;
    // Marshaling the fast result gives back the input byte for byte.
    EXPECT_EQ(*fast->Marshal(), doc);
    EXPECT_EQ(*fast, *UnmarshalAnyForm(doc)) << doc;
  }
  // Each differs from what Marshal writes in one detail: whitespace, name case, member order, []
  // for no chunks, a leading zero, -0, a number out of range, an escape, a character Marshal would
  // escape, invalid UTF-8, truncation or trailing text.
  const std::string other[] = {
      " {\"Entries\":[]}",
      "{\"Entries\":[]}\n",
      "{\"entries\":[" + entry + "]}",
      R"({"Entries":[{"Path":"a","Size":5,"Mode":420,"Chunks":null}]})",  // member order
      R"({"Entries":[{"Path":"a","Mode":420,"Size":5,"Chunks":[]}]})",    // written as null
      R"({"Entries":[{"Path":"a","Mode":0420,"Size":5,"Chunks":null}]})",
      R"({"Entries":[{"Path":"a","Mode":420,"Size":-0,"Chunks":null}]})",
      R"({"Entries":[{"Path":"a","Mode":4294967296,"Size":5,"Chunks":null}]})",
      R"({"Entries":[{"Path":"a","Mode":420,"Size":9223372036854775808,"Chunks":null}]})",
      R"({"Entries":[{"Path":"a\u0062","Mode":420,"Size":5,"Chunks":null}]})",  // an escape
      R"({"Entries":[{"Path":"a<b","Mode":420,"Size":5,"Chunks":null}]})",      // written escaped
      "{\"Entries\":[{\"Path\":\"l\xE2\x80\xA8\",\"Mode\":420,\"Size\":5,\"Chunks\":null}]}",
      "{\"Entries\":[{\"Path\":\"bad\xFF\",\"Mode\":420,\"Size\":5,\"Chunks\":null}]}",
      "{\"Entries\":[" + entry + "," + entry.substr(0, 20),
      R"({"Entries":[]} x)",
  };
  for (const auto& doc : other) {
    EXPECT_FALSE(UnmarshalCanonical(doc)) << doc;
    auto any = UnmarshalAnyForm(doc);
    auto both = UnmarshalUnchecked(doc);
    // Whatever the fast reader turns down, the general decoder must accept or refuse just as
    // UnmarshalUnchecked does, with the same result.
    ASSERT_EQ(static_cast<bool>(any), static_cast<bool>(both)) << doc;
    if (any) {
      EXPECT_EQ(*any, *both) << doc;
    }
  }
}

TEST(CanonicalPath, OneFormPerPath) {
  // Dots inside a name, spaces and backslashes are allowed in a canonical path.
  for (const char* p : {"a", "a/b", "sub/x", ".hidden", "a/.b", "..a", "a..", "a/b..c", "...", "a b/c d", "\\x"})
    EXPECT_TRUE(CanonicalPath(p)) << p;
  // Refused: the empty path, a leading or trailing slash, empty components, "." or ".." as a whole
  // component, and an embedded NUL.
  for (const std::string& p : std::vector<std::string>{"", "/", "/a", "a/", "a//b", "./a", "a/./b", "a/.", "..", "../a", "a/../b", "a/..", ".",
                        std::string("a\0b", 3)})
    EXPECT_FALSE(CanonicalPath(p)) << p;
}

TEST(Unmarshal, RefusesRepeatedAndNonCanonicalPaths) {
  // Builds a document with one chunk per path, in the given order, through Marshal.
  auto doc = [](std::vector<std::string> paths) {
    Manifest m;
    for (auto& p : paths) m.Entries.push_back({p, 420, 1, {D1}});
    return *m.Marshal();
  };
  struct Case {
    std::vector<std::string> paths;
    std::string message;
  } cases[] = {
      {{"a", "a"}, R"(manifest: path "a" appears twice)"},
      {{"b", "a", "c", "a"}, R"(manifest: path "a" appears twice)"},  // unsorted
      {{"a", "a-x", "a/b"}, R"(manifest: path "a" is a file and also the directory of "a/b")"},
      {{"d/e/f", "d", "z"}, R"(manifest: path "d" is a file and also the directory of "d/e/f")"},  // unsorted
      {{"d/e", "d/e/f/g"}, R"(manifest: path "d/e" is a file and also the directory of "d/e/f/g")"},
      {{"a", "a-b", "a-b/c", "a.c", "a/d"}, R"(manifest: path "a-b" is a file and also the directory of "a-b/c")"},
      {{"x", "x y", "x y/z", "x/q"}, R"(manifest: path "x y" is a file and also the directory of "x y/z")"},
      {{"sub/./x"}, R"(manifest: path "sub/./x" is not canonical)"},
      {{"sub/x", "sub//x"}, R"(manifest: path "sub//x" is not canonical)"},
      {{"../x"}, R"(manifest: path "../x" is not canonical)"},
      {{"x/"}, R"(manifest: path "x/" is not canonical)"},
      {{"/etc/passwd"}, R"(manifest: path "/etc/passwd" is not canonical)"},
  };
  for (const auto& c : cases) {
    auto m = Unmarshal(doc(c.paths));
    ASSERT_FALSE(m) << c.message;
    EXPECT_TRUE(m.error().message().starts_with(c.message)) << m.error().message();
    // The decoding alone accepts each of these; only the path checks of Unmarshal refuse them.
    EXPECT_TRUE(UnmarshalUnchecked(doc(c.paths)));
  }
  EXPECT_TRUE(Unmarshal(doc({"b", "a", "c"})));  // any order, each path once
  EXPECT_TRUE(Unmarshal(doc({"a", "a-b/c", "a.d/e", "ab/c", "b/a", "b/a-c", "b/ab/c"})));  // names that only begin alike
}

// Random trees of names that begin alike: a manifest is refused for a file
// that is also a directory exactly when some path is another's directory.
TEST(Unmarshal, FileAlsoADirectoryAgainstEveryPair) {
  // A fixed seed makes the 2000 rounds repeatable; the names "a-", "a.b" and " " sort between "a"
  // and "a/" in byte order.
  std::mt19937 rng(5);
  const char* names[] = {"a", "a-", "a.b", "ab", "b", " "};
  for (int round = 0; round < 2000; ++round) {
    std::set<std::string> paths;
    for (int n = 1 + static_cast<int>(rng() % 6); n > 0; --n) {
      std::string p = names[rng() % 6];
      for (int depth = static_cast<int>(rng() % 3); depth > 0; --depth) p += std::string("/") + names[rng() % 6];
      paths.insert(p);
    }
    bool clash = false;
    // The reference check tests every pair: a clash is any path that begins with another path
    // followed by a slash.
    for (const auto& d : paths)
      for (const auto& p : paths) clash |= p.starts_with(d + "/");
    Manifest m;
    for (const auto& p : paths) m.Entries.push_back({p, 420, 1, {D1}});
    auto back = Unmarshal(*m.Marshal());
    ASSERT_EQ(!back, clash) << testing::PrintToString(paths);
  }
}

TEST(Unmarshal, Rejects) {
  // Each is refused: no JSON or truncated JSON, a document that is not an object, members of the
  // wrong type, a negative, fractional or over-large mode, a size beyond a signed 64-bit value and
  // trailing text.
  const char* docs[] = {
      "",
      "{",
      "[]",
      "\"x\"",
      R"({"Entries":{}})",
      R"({"Entries":[1]})",
      R"({"Entries":[{"Path":1}]})",
      R"({"Entries":[{"Mode":-1}]})",
      R"({"Entries":[{"Mode":4294967296}]})",
      R"({"Entries":[{"Mode":1.5}]})",
      R"({"Entries":[{"Size":9223372036854775808}]})",
      R"({"Entries":[{"Chunks":"h"}]})",
      R"({"Entries":[{"Chunks":[1]}]})",
      R"({"Entries":[]} x)",
  };
  for (const char* d : docs) EXPECT_FALSE(Unmarshal(d)) << d;
}

// Chunks are held as raw digests: only 64 lower-case hex digits name one,
// in the written form and in every other.
TEST(Unmarshal, RefusesInvalidChunkHashes) {
  // Refused hashes: empty, one digit short or long, null, upper case and one non-hex digit.
  const std::string bad[] = {"\"\"", "\"h\"", "null", "\"" + H1.substr(1) + "\"", "\"" + H1 + "a\"",
                             "\"" + std::string(64, 'A') + "\"", "\"" + H1.substr(1) + "g\""};
  for (const auto& h : bad)
    for (const std::string& doc :
         {R"({"Entries":[{"Path":"p","Mode":420,"Size":1,"Chunks":[)" + h + "]}]}",
          R"({"Entries":[{"Path":"p","Mode":420,"Size":1,"Chunks":[")" + H1 + "\"," + h + "]}]}",
          R"({"entries":[{"path":"p","chunks":[)" + h + "]}]}"}) {
      EXPECT_FALSE(UnmarshalCanonical(doc)) << doc;
      auto m = Unmarshal(doc);
      ASSERT_FALSE(m) << doc;
      EXPECT_TRUE(m.error().message().starts_with(R"(manifest: "p" names the invalid chunk hash )")) << m.error().message();
    }
}

TEST(Unmarshal, ManyEntries) {
  Manifest m;
  // 200000 entries, each with its own path and size, must decode without losing any.
  for (int i = 0; i < 200000; ++i) m.Entries.push_back({"dir/file" + std::to_string(i), 420, i, {D1}});
  auto back = Unmarshal(*m.Marshal());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Entries.size(), m.Entries.size());
  EXPECT_EQ(back->Entries.back(), m.Entries.back());
}

}  // namespace
}  // namespace varnix::manifest
