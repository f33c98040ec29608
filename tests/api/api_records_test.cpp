// The records of the server interface: strict reading with its messages and positions, and the
// writing of the records the client sends.
#include <gtest/gtest.h>

#include "api/api.hpp"
#include "api/api_envelopes.hpp"

namespace zunt::api {
namespace {

// "ok" or the reader's whole message.
template <class T>
std::string outcome(std::string_view text) {
  // The value read is dropped here, so an "ok" row proves just that the text was accepted. What
  // the fields hold has to be checked in a test that keeps the record.
  Result<T> r = read_json<T>(text);
  return r ? "ok" : r.error().to_string();
}

// Sets all nine fields, the two optional ones and a negative mtime included. The listing page test
// also embeds this text as a whole object, so it has to stay valid JSON on its own.
const char* kEntryBody =
    R"({"id":"i1","parentId":"root","name":"a.txt","path":"/a.txt","type":"file","size":5,"mtime":-5,"etag":"e1","hash":"h"})";

// Reads one record with every key set, then six spellings of a record whose two optional fields
// are empty. The second part compares whole records, so a spelling that shifted a value into a
// neighbouring field would show.
TEST(RecordsTest, EntryReadsEveryField) {
  Result<Entry> e = read_json<Entry>(kEntryBody);
  ASSERT_TRUE(e) << e.error().to_string();
  // The braces fill Entry by position, and that is also the order of the array form: id, parent
  // id, name, path, kind, size, mtime, etag, hash. Reordering the struct's fields changes both
  // this check and the arrays accepted below.
  EXPECT_EQ(*e, (Entry{"i1", "root", "a.txt", "/a.txt", EntryKind::File, 5, -5, "e1", "h"}));

  // Missing and null optional keys read alike; the array form holds the same values by position.
  const char* same_without[] = {
      R"({"id":"i1","name":"a","path":"/a","type":"dir","size":0,"mtime":0,"etag":"e"})",
      R"({"id":"i1","parentId":null,"name":"a","path":"/a","type":"dir","size":0,"mtime":0,"etag":"e","hash":null})",
      R"(["i1",null,"a","/a","dir",0,0,"e"])",
      R"(["i1",null,"a","/a","dir",0,0,"e",null])",
      R"({"id":"i1","name":"a","path":"/a","type":{"dir":null},"size":0,"mtime":0,"etag":"e"})",
      R"({"x":{"deep":[1,[2,{"y":null}]]},"id":"i1","name":"a","path":"/a","type":"dir","size":0,"mtime":0,"etag":"e","z":[]})",
  };
  // The array forms show where optional values may be left out. Eight values pass because hash
  // comes last, but the empty parent id in second place needs its null to keep the later values in
  // position. The kind may also be written as an object with one key and a null value, and the
  // unknown keys x and z are skipped whatever they hold.
  for (const char* text : same_without) {
    SCOPED_TRACE(text);
    Result<Entry> r = read_json<Entry>(text);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, (Entry{"i1", std::nullopt, "a", "/a", EntryKind::Dir, 0, 0, "e", std::nullopt}));
  }
}

// Pins the reader's exact wording and position. Columns count from 1 and mostly name the last
// character consumed: in {"size":-1} the digit 1 is character 10, so the message says column 10. A
// kind of null is refused at its first letter instead, column 9 of {"type":null}.
TEST(RecordsTest, ServerItemAndSessionMessages) {
  struct Case {
    const char* name;
    // Filled in while the table is being built, so the reads are over before the loop starts.
    // Keeping text here instead of a result lets rows of different record types share one struct.
    std::string got;
    const char* expected;
  };
  // Number rows turn on what the value fits. 18446744073709551616 is one above the u64 maximum, so
  // it is taken as floating point and refused by type, while 9223372036854775808 fits u64 but not
  // i64 and is refused by value. A missing field is named in the record's order: with name and
  // size both absent, name is reported. An array of 7 is too short because etag is required, and a
  // tenth value counts as trailing characters.
  const Case cases[] = {
      {"unknown kind", outcome<Entry>(R"({"id":"i","name":"a","path":"/a","type":"folder"})"),
       "unknown variant `folder`, expected `file` or `dir` at line 1 column 48"},
      {"kind in capitals", outcome<Entry>(R"({"type":"File"})"),
       "unknown variant `File`, expected `file` or `dir` at line 1 column 14"},
      {"kind null", outcome<Entry>(R"({"type":null})"), "expected value at line 1 column 9"},
      {"negative size", outcome<Entry>(R"({"size":-1})"),
       "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {"fraction size", outcome<Entry>(R"({"size":1.0})"),
       "invalid type: floating point `1.0`, expected u64 at line 1 column 11"},
      {"exponent size", outcome<Entry>(R"({"size":1e3})"),
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 11"},
      {"size above u64", outcome<Entry>(R"({"size":18446744073709551616})"),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 28"},
      {"mtime above i64", outcome<Entry>(R"({"mtime":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28"},
      {"duplicate id", outcome<Entry>(R"({"id":"a","id":"a"})"), "duplicate field `id` at line 1 column 14"},
      {"first missing in order",
       outcome<Entry>(R"({"id":"i","path":"/a","type":"file","mtime":0,"etag":"e"})"),
       "missing field `name` at line 1 column 57"},
      {"array of 7", outcome<Entry>(R"(["i",null,"a","/a","file",1,2])"),
       "invalid length 7, expected struct Entry with 9 elements at line 1 column 30"},
      {"array of 10", outcome<Entry>(R"(["i",null,"a","/a","file",1,2,"e",null,3])"),
       "trailing characters at line 1 column 40"},
      {"id null", outcome<Entry>(R"({"id":null})"),
       "invalid type: null, expected a string at line 1 column 10"},
      {"item null", outcome<ItemEnvelope>(R"({"item":null})"),
       "invalid type: null, expected struct Entry at line 1 column 12"},
      {"empty U", outcome<UploadSessionEnvelope>("{}"), "missing field `upload` at line 1 column 2"},
      {"empty Placed array", outcome<PlacedItemEnvelope>("[]"),
       "invalid length 0, expected struct Placed with 1 element at line 1 column 2"},
      {"session of 3", outcome<UploadSession>(R"(["u",1,2])"),
       "invalid length 3, expected struct UploadSession with 4 elements at line 1 column 9"},
      {"parts not a list",
       outcome<UploadSession>(R"({"id":"u","partSize":1,"partCount":1,"receivedParts":5})"),
       "invalid type: integer `5`, expected a sequence at line 1 column 54"},
      {"string where record", outcome<UploadSession>(R"("u")"),
       "invalid type: string \"u\", expected struct UploadSession at line 1 column 3"},
      {"empty body", outcome<Entry>(""), "EOF while parsing a value at line 1 column 0"},
      {"blank body", outcome<Entry>(" \n\t "), "EOF while parsing a value at line 2 column 2"},
      {"trailing", outcome<UploadSessionEnvelope>(R"({"upload":["u",1,1,[]]} x)"),
       "trailing characters at line 1 column 25"},
      {"bounds",
       outcome<Entry>(R"(["i",null,"a","/a","file",18446744073709551615,-9223372036854775808,"e"])"), "ok"},
      {"empty parts",
       outcome<UploadSessionEnvelope>(
           R"({"upload":{"id":"u","partSize":0,"partCount":0,"receivedParts":[]}})"),
       "ok"},
  };
  // The mismatches are non-fatal, so one run shows every row that differs, each under its own name
  // from the trace.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
}

// The same strictness for the remaining records, plus the rules for keys: which ones count as
// known, when a repeat is an error, and how far a skipped value is still checked.
TEST(RecordsTest, AccountInfoListingFeedAndConflictMessages) {
  struct Case {
    const char* name;
    std::string got;
    const char* expected;
  };
  const Case cases[] = {
      {"features null", outcome<ServerInfo>(R"({"version":"1","partSize":1,"features":null})"),
       "invalid type: null, expected struct Features at line 1 column 43"},
      {"quick transfers null",
       outcome<ServerInfo>(R"({"version":"1","partSize":1,"features":{"quickTransfers":null}})"),
       "invalid type: null, expected a boolean at line 1 column 61"},
      {"short info array", outcome<ServerInfo>(R"(["1"])"),
       "invalid length 1, expected struct ServerInfo with 3 elements at line 1 column 5"},
      {"part size negative", outcome<ServerInfo>(R"({"version":"1","partSize":-1})"),
       "invalid value: integer `-1`, expected u64 at line 1 column 28"},
      {"part size fraction", outcome<ServerInfo>(R"({"version":"1","partSize":1.5})"),
       "invalid type: floating point `1.5`, expected u64 at line 1 column 29"},
      {"user id above i64", outcome<UserInfo>(R"({"id":9223372036854775808,"username":"a"})"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
      {"user id -1", outcome<UserInfo>(R"({"id":-1,"username":"a"})"), "ok"},
      {"conflict of 3", outcome<SyncConflict>(R"(["c","i","/p"])"),
       "invalid length 3, expected struct SyncConflict with 5 elements at line 1 column 14"},
      {"known empty array", outcome<KnownHashesEnvelope>("[]"),
       "invalid length 0, expected struct Known with 1 element at line 1 column 2"},
      {"changes missing two", outcome<ChangesResponse>(R"({"deleted":[],"hasMore":false})"),
       "missing field `changes` at line 1 column 30"},
      {"changes missing hasMore", outcome<ChangesResponse>(R"({"changes":[],"deleted":[],"cursor":"c"})"),
       "missing field `hasMore` at line 1 column 40"},
      {"bad entry fails the list",
       outcome<ChangesResponse>(R"({"changes":[{"id":1}],"deleted":[],"cursor":"c","hasMore":true})"),
       "invalid type: integer `1`, expected a string at line 1 column 19"},
      {"cursor twice", outcome<LatestCursorEnvelope>(R"({"cursor":"a","cursor":"a"})"),
       "duplicate field `cursor` at line 1 column 22"},
      {"unknown key twice", outcome<LatestCursorEnvelope>(R"({"x":1,"x":{"y":[]},"cursor":"a"})"), "ok"},
      {"malformed skipped value", outcome<LatestCursorEnvelope>(R"({"x":[1,},"cursor":"a"})"),
       "expected value at line 1 column 9"},
      {"key in capitals", outcome<LatestCursorEnvelope>(R"({"Cursor":"a"})"),
       "missing field `cursor` at line 1 column 14"},
      {"key with blank", outcome<LatestCursorEnvelope>(R"({"cursor ":"a"})"),
       "missing field `cursor` at line 1 column 15"},
      {"key as escapes", outcome<LatestCursorEnvelope>(R"({"\u0063urs\u006fr":"a"})"), "ok"},
      {"conflict C", outcome<CreatedConflictEnvelope>(R"({"conflict":[]})"),
       "invalid length 0, expected struct SyncConflict with 5 elements at line 1 column 14"},
      {"me", outcome<CurrentUserEnvelope>(R"({"user":"ann"})"),
       "invalid type: string \"ann\", expected struct UserInfo at line 1 column 13"},
      {"items", outcome<MovedItemsEnvelope>(R"({"items":{}})"),
       "invalid type: map, expected a sequence at line 1 column 9"},
      {"conflict list", outcome<ConflictListEnvelope>(R"({"conflicts":[null]})"),
       "invalid type: null, expected struct SyncConflict at line 1 column 18"},
      {"conflict event short", outcome<ConflictEvent>(R"(["c","i"])"),
       "invalid length 2, expected struct ConflictEvent with 3 elements at line 1 column 9"},
  };
  // Positions inside nested records count from the start of the whole text. The bad id within the
  // changes list is reported at column 19 of the body, not at its place within the entry.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
}

// Covers what the reader fills in by itself: defaults for features, empty optionals for absent or
// null values, and array forms that stop early where the tail allows it.
TEST(RecordsTest, DefaultsAbsencesAndArrayForms) {
  auto info = read_json<ServerInfo>(R"(["1.2",4096])");
  ASSERT_TRUE(info) << info.error().to_string();
  // Two of the three values are enough because features has a default. An array holding just the
  // version is refused with "invalid length 1", since the part size has none.
  EXPECT_EQ(*info, (ServerInfo{"1.2", 4096, Features{false}}));
  // Absent, an empty object and an empty array all lead to the same default of false. The list
  // leaves out null, which the reader rejects for this field.
  for (const char* text : {R"({"version":"1","partSize":2})", R"({"version":"1","partSize":2,"features":{}})",
                           R"({"version":"1","partSize":2,"features":[]})"}) {
    SCOPED_TRACE(text);
    auto r = read_json<ServerInfo>(text);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->features.quick_transfers);
  }
  auto quick = read_json<ServerInfo>(R"({"version":"1","partSize":2,"features":{"quickTransfers":true}})");
  ASSERT_TRUE(quick);
  EXPECT_TRUE(quick->features.quick_transfers);

  // The two optional fields at the end may be left off the array, unlike those of SyncConflict
  // below.
  auto user = read_json<UserInfo>(R"([7,"ann"])");
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, (UserInfo{7, "ann", std::nullopt, std::nullopt}));

  // Three ways to say that a login answer carries no token. They must read alike, because a caller
  // decides by the optional alone whether it got one.
  for (const char* text : {R"({"user":{"id":1,"username":"a"},"token":null})",
                           R"({"user":{"id":1,"username":"a"}})", R"([{"id":1,"username":"a"},null])"}) {
    SCOPED_TRACE(text);
    auto r = read_json<LoginResponse>(text);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->token);
  }

  // Both nulls have to be written out here. The same array cut down to its first three values is
  // refused with "invalid length 3", although the last two fields are optional.
  auto conflict = read_json<SyncConflict>(R"(["c","i","/p",null,null])");
  ASSERT_TRUE(conflict);
  EXPECT_EQ(*conflict, (SyncConflict{"c", "i", "/p", std::nullopt, std::nullopt}));
  auto resolved = read_json<ConflictEvent>(R"({"id":"c","itemId":"i","resolution":"server"})");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->resolution, "server");

  // Made a std::string so that the raw literals around it can be joined with +. A literal and the
  // plain pointer kEntryBody can't be added.
  std::string entry = kEntryBody;
  auto page = read_json<ListPage>(R"({"dir":)" + entry + R"(,"entries":[)" + entry + R"(],"nextPage":null})");
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(page->entries.size(), 1u);
  EXPECT_FALSE(page->next_page);
  // The array form of a feed page takes its values in the order changes, deleted, cursor, hasMore.
  auto feed = read_json<ChangesResponse>(R"([[],["x","y"],"c9",true])");
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->deleted, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(feed->has_more);

  // A skipped value is walked without a depth limit.
  std::string deep = R"({"x":)" + std::string(1000, '[') + std::string(1000, ']') + R"(,"cursor":"c"})";
  EXPECT_EQ(outcome<LatestCursorEnvelope>(deep), "ok");
}

// The key order follows the record, not the alphabet, and an empty optional leaves no key behind.
// The text is compared byte for byte, so adding or moving a field in UploadMeta has to be matched
// here.
TEST(RecordsTest, UploadMetaIsWrittenInFieldOrder) {
  UploadMeta m;
  m.parent_path = "/Docs";
  m.name = "q\"b\\t\tü\x01/";
  m.size = 12;
  m.mtime = -3;
  m.on_conflict = "fail";
  m.sha256 = "abc";
  EXPECT_EQ(
      write_json(m),
      R"({"parentPath":"/Docs","name":"q\"b\\t\tü\u0001/","size":12,"mtime":-3,"onConflict":"fail","sha256":"abc"})");
  // Set after the other fields, yet written between onConflict and sha256, which shows that the
  // record's order decides and not the order of assignment.
  m.if_match = "e7";
  m.name = "n";
  EXPECT_EQ(
      write_json(m),
      R"({"parentPath":"/Docs","name":"n","size":12,"mtime":-3,"onConflict":"fail","ifMatch":"e7","sha256":"abc"})");
}

// Two rules in one report: an empty last-sync time leaves its key out instead of writing null, and
// a path that isn't valid UTF-8 still gives valid JSON. The byte 0xFF comes out as the three bytes
// EF BF BD, the replacement character.
TEST(RecordsTest, DeviceReportLeavesOutANeverCompletedSync) {
  DeviceReport r{"pc",        "Windows", "0.11.4", "idle", {{"/home/a/\xff", "/Docs", "backup", "paused"}},
                 std::nullopt};
  EXPECT_EQ(write_json(r),
            "{\"name\":\"pc\",\"os\":\"Windows\",\"appVersion\":\"0.11.4\",\"status\":\"idle\",\"pairs\":[{"
            "\"localPath\":"
            "\"/home/a/\xef\xbf\xbd\",\"remotePath\":\"/Docs\",\"mode\":\"backup\",\"status\":\"paused\"}]}");
}

}  // namespace
}  // namespace zunt::api
