/*
 * Checks the message catalogue from several sides: fixed expected texts, a scan over all 65536
 * sense code pairs, and a walk through the catalogue's own entry list. The same text can be
 * reached by constant, by identifier string or by ASC and ASCQ numbers, and the tests hold these
 * routes against each other. Further tests cover filling placeholders and replacing texts with a
 * translation. The translation is state shared by the whole process, so the tests that set one use
 * a fixture that resets it afterwards.
 */
#include "catalogue/zrConst.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace vrlb {
namespace {

// Looks at the ASCII letters a to z only, so digits, punctuation and other bytes pass. The d of a
// %d placeholder counts as lower case, which is why texts that may hold placeholders are formatted
// before they come here.
bool HasLowerCase(const std::string& s) {
  for (char c : s)
    if (c >= 'a' && c <= 'z') return true;
  return false;
}

// Builds the identifier under which a sense text is listed: 0x3A and 0x02 give ERR_AS_3A_02.
// Digits must be upper case and padded to two, since lookup is exact. For byte values the result
// is 12 characters, so 16 leave room for the terminator.
std::string SenseIdentifier(unsigned asc, unsigned ascq) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "ERR_AS_%02X_%02X", asc, ascq);
  return buf;
}

// The rows a writing application meets most, and the ones whose wording is
// shortened from the standards: the texts must match to the letter.
struct TellingRow {
  // ASC and ASCQ, the two bytes with which a SCSI device details an error.
  uint8_t Asc, Ascq;
  const char* Text;
};
constexpr TellingRow kTellingRows[] = {
    {0x00, 0x00, "NO ADDITIONAL SENSE INFORMATION"},
    {0x00, 0x16, "OPERATION IN PROGRESS"},
    {0x04, 0x00, "LOGICAL UNIT NOT READY, CAUSE NOT REPORTABLE"},
    {0x04, 0x01, "LOGICAL UNIT IS IN PROCESS OF BECOMING READY"},
    {0x04, 0x02, "LOGICAL UNIT NOT READY, INITIALIZING CMD. REQUIRED"},
    {0x04, 0x03, "LOGICAL UNIT NOT READY, MANUAL INTERVENTION REQUIRED"},
    {0x04, 0x04, "LOGICAL UNIT NOT READY, FORMAT IN PROGRESS"},
    {0x04, 0x07, "LOGICAL UNIT NOT READY, OPERATION IN PROGRESS"},
    {0x04, 0x08, "LOGICAL UNIT NOT READY, LONG WRITE IN PROGRESS"},
    {0x04, 0x09, "LOGICAL UNIT NOT READY, SELF-TEST IN PROGRESS"},
    {0x08, 0x03, "LOGICAL UNIT COMMUNICATION CRC ERROR (ULTRA-DMA/32)"},
    {0x0C, 0x00, "WRITE ERROR"},
    {0x0C, 0x09, "WRITE ERROR - LOSS OF STREAMING"},
    {0x0C, 0x0A, "WRITE ERROR - PADDING BLOCKS ADDED"},
    {0x11, 0x00, "UNRECOVERED READ ERROR"},
    {0x18, 0x01, "RECOVERED DATA WITH ERROR CORR. & RETRIES APPLIED"},
    {0x21, 0x00, "LOGICAL BLOCK ADDRESS OUT OF RANGE"},
    {0x21, 0x02, "INVALID ADDRESS FOR WRITE"},
    {0x24, 0x00, "INVALID FIELD IN CDB"},
    {0x26, 0x00, "INVALID FIELD IN PARAMETER LIST"},
    {0x28, 0x00, "NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED"},
    {0x29, 0x00, "POWER ON, RESET, OR BUS DEVICE RESET OCCURRED"},
    {0x2C, 0x00, "COMMAND SEQUENCE ERROR"},
    {0x30, 0x00, "INCOMPATIBLE MEDIUM INSTALLED"},
    {0x30, 0x05, "CANNOT WRITE MEDIUM - INCOMPATIBLE FORMAT"},
    {0x30, 0x09, "CURRENT SESSION NOT FIXATED FOR APPEND"},
    {0x30, 0x10, "MEDIUM NOT FORMATTED"},
    {0x3A, 0x00, "MEDIUM NOT PRESENT"},
    {0x3A, 0x01, "MEDIUM NOT PRESENT - TRAY CLOSED"},
    {0x3A, 0x02, "MEDIUM NOT PRESENT - TRAY OPEN"},
    {0x51, 0x00, "ERASE FAILURE"},
    {0x51, 0x01, "ERASE FAILURE - INCOMPLETE ERASE OPERATION DETECTED"},
    {0x53, 0x00, "MEDIA LOAD OR EJECT FAILED"},
    {0x57, 0x00, "UNABLE TO RECOVER TABLE-OF-CONTENTS"},
    {0x5D, 0xFF, "FAILURE PREDICTION THRESHOLD EXCEEDED (FALSE)"},
    {0x63, 0x00, "END OF USER AREA ENCOUNTERED ON THIS TRACK"},
    {0x64, 0x00, "ILLEGAL MODE FOR THIS TRACK"},
    {0x72, 0x00, "SESSION FIXATION ERROR"},
    {0x72, 0x03, "SESSION FIXATION ERROR - INCOMPLETE TRACK IN SESSION"},
    {0x73, 0x01, "POWER CALIBRATION AREA ALMOST FULL"},
    {0x73, 0x02, "POWER CALIBRATION AREA IS FULL"},
    {0x73, 0x03, "POWER CALIBRATION AREA ERROR"},
    {0x73, 0x06, "RMA/PMA IS ALMOST FULL"},
};

// Every (ASC, ASCQ) pair that has an additional-sense entry, ASC/ASCQ in hex.
constexpr const char* kSensePairs =
    "00/00 00/06 00/11 00/12 00/13 00/14 00/15 00/16 00/17 02/00 04/00 04/01 04/02 04/03 04/04 04/07 "
    "04/08 04/09 05/00 06/00 07/00 08/00 08/01 08/02 08/03 08/04 09/00 09/01 09/02 09/03 09/04 0A/00 "
    "0B/00 0B/01 0B/02 0C/00 0C/07 0C/08 0C/09 0C/0A 0D/00 0D/01 0D/02 0D/03 0D/04 0D/05 11/00 11/01 "
    "11/02 11/05 11/06 11/0D 11/0E 11/0F 11/10 11/11 14/00 14/01 15/00 15/01 15/02 17/00 17/01 17/02 "
    "17/03 17/04 17/05 17/07 17/08 17/09 18/00 18/01 18/02 18/03 18/04 18/05 18/06 18/08 1A/00 1B/00 "
    "1D/00 20/00 21/00 21/01 21/02 24/00 24/01 25/00 26/00 26/01 26/02 26/03 26/04 26/05 26/06 26/07 "
    "26/08 26/09 26/0A 26/0B 26/0C 26/0D 27/00 27/01 27/02 27/03 27/04 27/05 27/06 28/00 28/01 29/00 "
    "29/01 29/02 29/03 29/04 29/05 29/06 2A/00 2A/01 2A/02 2A/03 2A/04 2A/05 2B/00 2C/00 2C/03 2C/04 "
    "2C/06 2E/00 2F/00 30/00 30/01 30/02 30/03 30/04 30/05 30/06 30/07 30/08 30/09 30/10 31/00 31/01 "
    "31/02 34/00 35/00 35/01 35/02 35/03 35/04 37/00 39/00 3A/00 3A/01 3A/02 3A/03 3A/04 3B/0D 3B/0E "
    "3B/0F 3B/11 3B/12 3B/13 3B/14 3B/15 3B/16 3D/00 3E/00 3E/01 3E/02 3E/03 3E/04 3F/00 3F/01 3F/02 "
    "3F/03 3F/04 3F/05 3F/06 3F/07 3F/08 3F/09 3F/0A 3F/0B 3F/0C 3F/0D 3F/0E 3F/0F 3F/10 3F/11 43/00 "
    "44/00 45/00 46/00 47/00 47/01 47/02 47/03 47/04 48/00 49/00 4A/00 4B/00 4C/00 4E/00 51/00 51/01 "
    "53/00 53/02 55/02 55/03 55/04 57/00 5A/00 5A/01 5A/02 5A/03 5B/00 5B/01 5B/02 5B/03 5D/00 5D/01 "
    "5D/02 5D/03 5D/FF 5E/00 5E/01 5E/02 5E/03 5E/04 63/00 63/01 64/00 64/01 65/00 6F/00 6F/01 6F/02 "
    "6F/03 6F/04 6F/05 72/00 72/01 72/02 72/03 72/04 72/05 73/00 73/01 73/02 73/03 73/04 73/05 73/06";

// Turns the list into numbers: for "3A/02" the characters at 0 and 3 start the two hex fields and
// the slash between them is skipped. Items must keep that five-character form. A pair listed twice
// would collapse in the set.
std::set<std::pair<unsigned, unsigned>> ExpectedSensePairs() {
  std::set<std::pair<unsigned, unsigned>> pairs;
  std::istringstream in(kSensePairs);
  std::string item;
  while (in >> item)
    pairs.emplace(std::stoul(item.substr(0, 2), nullptr, 16), std::stoul(item.substr(3, 2), nullptr, 16));
  return pairs;
}

// Every identifier with its constant, taken from the catalogue list itself.
std::vector<TResString> AllEntries() {
// The catalogue macro calls its argument once per entry with the identifier and the text. This one
// keeps the identifier and a comma, so the expansion becomes the initializer list of the vector,
// and a new catalogue entry is tested without being added here.
#define VRLB_TEST_ENTRY(id, text) id,
  return {VRLB_CATALOGUE(VRLB_TEST_ENTRY)};
#undef VRLB_TEST_ENTRY
}

TEST(MessageCatalogue, TellingSenseRowsAreExact) {
  for (const auto& row : kTellingRows) {
    SCOPED_TRACE(SenseIdentifier(row.Asc, row.Ascq));
    // Both routes to a sense text are checked, by number and by built identifier, so a fault in
    // either one shows up on its own.
    EXPECT_EQ(AdditionalSenseText(row.Asc, row.Ascq), row.Text);
    EXPECT_EQ(LoadResString(SenseIdentifier(row.Asc, row.Ascq)), row.Text);
  }
  EXPECT_EQ(LoadResString(ERR_AS_3A_02), "MEDIUM NOT PRESENT - TRAY OPEN");
}

TEST(MessageCatalogue, ExactlyTheListedSensePairsHaveDistinctUpperCaseTexts) {
  std::set<std::pair<unsigned, unsigned>> found;
  std::set<std::string> texts;
  // All 256 * 256 = 65536 pairs are tried, because the test must also notice texts under pairs
  // that should have none.
  for (unsigned asc = 0; asc < 256; ++asc) {
    for (unsigned ascq = 0; ascq < 256; ++ascq) {
      const std::string text = AdditionalSenseText(static_cast<uint8_t>(asc), static_cast<uint8_t>(ascq));
      const std::string id = SenseIdentifier(asc, ascq);
      // This holds for unlisted pairs too, where both routes must give empty text, so it stands
      // before the empty ones are skipped.
      EXPECT_EQ(LoadResString(id), text) << id;
      if (text.empty()) continue;
      found.emplace(asc, ascq);
      texts.insert(text);
      // The text is passed unformatted, so a placeholder in a sense text would fail here as well.
      EXPECT_FALSE(HasLowerCase(text)) << id << ": " << text;
    }
  }
  // 256 is the number of listed pairs; that it equals the range of a byte is chance. When a sense
  // entry is added or removed, this count, the one below, kSensePairs and the count in
  // EveryEntryLoadsUnderItsOwnName change together.
  EXPECT_EQ(found.size(), 256u);
  EXPECT_EQ(texts.size(), 256u) << "two pairs share a text";
  // Comparing the sets catches what the count misses: one pair lost and another gained still makes
  // 256.
  EXPECT_EQ(found, ExpectedSensePairs());
  // 5F/00 is a pair without an entry, and it gives empty text, not a substitute message.
  EXPECT_EQ(AdditionalSenseText(0x5F, 0x00), "");
}

TEST(MessageCatalogue, EveryEntryLoadsUnderItsOwnName) {
  std::set<std::string> identifiers;
  std::size_t senseEntries = 0;
  for (const TResString& entry : AllEntries()) {
    const std::string id = entry.Identifier;
    SCOPED_TRACE(id);
    // insert reports false in second when the identifier was there already, which reveals an entry
    // listed twice.
    EXPECT_TRUE(identifiers.insert(id).second) << "listed twice";
    EXPECT_EQ(LoadResString(entry), LoadResString(std::string_view(id)));
    // Upper case apart from the %d and %s placeholders.
    EXPECT_FALSE(HasLowerCase(Format(LoadResString(entry), {"", ""})));
    // ERR_NONE is the one entry allowed to be empty. For any other, an empty text could not be
    // told from an unknown identifier.
    EXPECT_EQ(LoadResString(entry).empty(), id == "ERR_NONE");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (id.rfind("ERR_AS_", 0) == 0) ++senseEntries;
  }
  // The pair scan finds 256 texts through well-formed identifiers. The same number here means no
  // sense entry has a misspelt name that the scan would never reach.
  EXPECT_EQ(senseEntries, 256u);
}

TEST(MessageCatalogue, OrdinaryTexts) {
  struct Case {
    TResString Id;
    const char* Text;
  };
  // Loading does not fill anything in: %s and %d come back as they stand and are left for Format.
  const Case cases[] = {
      {ERR_NONE, ""},
      {ERR_ABORTED, "OPERATION ABORTED BY USER"},
      {ERR_COPYABORTED, "COPYABORTED"},
      {ERR_FILEINUSE, "CAN'T OPEN FILE \"%s\" OR FILE IS IN USES BY OTHER SOFTWARE"},
      {ERR_CREATEFILE, "CAN'T CREATE FILE \"%s\""},
      {ERR_INVALIDDEVICE, "INVALID DEVICE ID / NOT A CD OR DVD DRIVE"},
      {ERR_4, "INTERNAL ERROR 0004"},
      {MSG_WAIT15MIN, "WRITING LEAD-OUT (THIS CAN TAKE APPROXIMATELY 15-20 MINUTES)"},
      {MSG_WRITESTART, "STARTING WRITE PROCESS ON %s AT %s"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadResString(c.Id), c.Text) << c.Id.Identifier;
}

TEST(MessageCatalogue, UnknownIdentifiersGiveEmptyText) {
  // Matching is exact: another case, as in ERR_AS_3a_02, or a trailing space makes an identifier
  // unknown. Unknown names give empty text and no error.
  for (const char* id : {"ERR_DOESNOTEXIST", "", "err_none", "ERR_AS_5F_00", "ERR_AS_3a_02", "ERR_AS_3A_02 "})
    EXPECT_EQ(LoadResString(std::string_view(id)), "") << '"' << id << '"';
  // An entry without an identifier is accepted and counts as unknown.
  EXPECT_EQ(LoadResString(TResString{nullptr}), "");
}

TEST(MessageCatalogue, FormatFillsPlaceholdersInOrder) {
  struct Case {
    const char* Fmt;
    // An initializer_list only refers to its values. They live as long as the cases array because
    // they are written directly in its braces; a Case copied to somewhere that outlives the array
    // would refer to values that are gone.
    std::initializer_list<std::string> Args;
    const char* Expected;
  };
  // Values are strings, so %d and %s are filled alike, from left to right. In "%d%%" with 50 and
  // 60, %d takes 50, %% becomes a single percent sign without using a value, and 60 is left over,
  // which gives "50%".
  const Case cases[] = {
      {"MAXIMUM FILES CAN BE %d", {"65535"}, "MAXIMUM FILES CAN BE 65535"},
      {"CAN'T CREATE FILE \"%s\"", {"/tmp/a.iso"}, "CAN'T CREATE FILE \"/tmp/a.iso\""},
      {"STARTING WRITE PROCESS ON %s AT %s", {"0:1:0", "8X"}, "STARTING WRITE PROCESS ON 0:1:0 AT 8X"},
      {"SESSION %d OF %s", {"2", "3"}, "SESSION 2 OF 3"},
      // A value that itself looks like a placeholder is not filled again.
      {"%s AND %s", {"%s", "B"}, "%s AND B"},
      // Too few values: the rest of the placeholders stay.
      {"STARTING WRITE PROCESS ON %s AT %s", {"0:1:0"}, "STARTING WRITE PROCESS ON 0:1:0 AT %s"},
      {"IMPORTING SESSION # %d", {}, "IMPORTING SESSION # %d"},
      // Too many values: the extra ones are dropped.
      {"NO PLACEHOLDER", {"X", "Y"}, "NO PLACEHOLDER"},
      {"%d%%", {"50", "60"}, "50%"},
      // Anything else after % is kept, as is a % at the end.
      {"100%x %", {"A"}, "100%x %"},
      {"", {"A"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.Fmt, c.Args), c.Expected) << c.Fmt;
}

class Translation : public ::testing::Test {
 protected:
  // Runs after a failed test too. Without it, a translation left in place would make later tests
  // that expect English texts fail.
  void TearDown() override { ResetCatalogue(); }
};

TEST_F(Translation, ReplacesNamedEntriesAndResets) {
  // The last identifier is not in the catalogue. It must neither disturb the other entries nor
  // become loadable itself.
  SetCatalogue({{"ERR_NOTREADY", "NICHT BEREIT"},
                {"ERR_AS_3A_02", "KEIN MEDIUM - LADE OFFEN"},
                {"ERR_MAXFILES", "HOECHSTENS %d DATEIEN"},
                {"ERR_NOT_IN_CATALOGUE", "IGNORED"}});
  EXPECT_EQ(LoadResString(ERR_NOTREADY), "NICHT BEREIT");
  // A translation reaches the lookup by sense numbers as well, not only the one by identifier.
  EXPECT_EQ(AdditionalSenseText(0x3A, 0x02), "KEIN MEDIUM - LADE OFFEN");
  // A translated text carries its own placeholder, which Format fills as in the English one.
  EXPECT_EQ(Format(LoadResString(ERR_MAXFILES), {"10"}), "HOECHSTENS 10 DATEIEN");
  EXPECT_EQ(LoadResString(ERR_MEDIUMERROR), "MEDIUM ERROR");  // not translated: English
  EXPECT_EQ(LoadResString(std::string_view("ERR_NOT_IN_CATALOGUE")), "");

  // A second translation replaces the first one as a whole.
  SetCatalogue({{"ERR_MEDIUMERROR", "MEDIENFEHLER"}});
  EXPECT_EQ(LoadResString(ERR_MEDIUMERROR), "MEDIENFEHLER");
  // The new map does not name ERR_NOTREADY, so that entry goes back to English and does not keep
  // the translation set before.
  EXPECT_EQ(LoadResString(ERR_NOTREADY), "NOT READY");

  ResetCatalogue();
  EXPECT_EQ(LoadResString(ERR_MEDIUMERROR), "MEDIUM ERROR");
  EXPECT_EQ(AdditionalSenseText(0x3A, 0x02), "MEDIUM NOT PRESENT - TRAY OPEN");
}

// Readers on worker threads while the main thread switches catalogues: every
// read is one whole text, English or translated (run under the sanitizers).
TEST_F(Translation, ConcurrentReadersSeeWholeTexts) {
  std::atomic<bool> stop{false};
  // Counts reads that gave neither of the two possible texts. It is atomic because three threads
  // add to it.
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The text is copied into a local string and then compared twice, so both comparisons
        // judge the same read even if the catalogue is switched in between.
        const std::string text = LoadResString(ERR_WRITEERROR);
        // "WRITER ERROR" is the English text of ERR_WRITEERROR; the sense text for 0C/00 is a
        // different entry and reads "WRITE ERROR".
        if (text != "WRITER ERROR" && text != "SCHREIBFEHLER") ++torn;
      }
    });
  }
  // Each round switches twice, to the translation and back, so the readers run against 4000
  // changes.
  for (int i = 0; i < 2000; ++i) {
    SetCatalogue({{"ERR_WRITEERROR", "SCHREIBFEHLER"}});
    ResetCatalogue();
  }
  // The flag must be set before the joins: the readers loop until they see it, and join would
  // otherwise wait forever.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace vrlb
