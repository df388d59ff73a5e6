/*
 * Checks the attachment service at two levels. The name and extension rules run as plain functions
 * on tables of cases and on random names. The rest goes through a fixture that stores uploads in a
 * real database and data folder, then compares the row, the file on disk and what the service
 * reads back. Unless a test says otherwise, uploads belong to customer 42; other owner numbers
 * show that a call stays with its own owner. One test decrypts a stored file with Python's Fernet
 * instead of the program's own code.
 */
#include "common/files.h"
#include "services/attachments.h"
#include "services/errors.h"
#include "storage/db.h"
#include "storage/secrets_store.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <sys/stat.h>

using namespace varnik;
using namespace varnik::test;
namespace at = varnik::attachments;
namespace fs = std::filesystem;

namespace {

// Properties every reduced name must have, whatever it was made from.
void expect_safe(const std::string &reduced, const std::string &from) {
  SCOPED_TRACE("reduced from: " + from);
  EXPECT_LE(reduced.size(), at::kMaxSafeNameBytes);
  for (char c : reduced)
    ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')
        << "character " << int(static_cast<unsigned char>(c)) << " in " << reduced;
  // An empty result is allowed and means that nothing usable was left; front() and back() below
  // need at least one character.
  if (reduced.empty()) return;
  EXPECT_NE(reduced.front(), '.');
  EXPECT_NE(reduced.back(), '.');
  // Windows reserves device names whatever extension follows, so the part before the first dot is
  // what counts: "CON.pdf" is tested as "CON". Without a dot, find gives npos and the whole name
  // is taken. regex_match must cover the whole stem, so "COM10" and "_CON" pass.
  std::string stem = reduced.substr(0, reduced.find('.'));
  for (char &c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::regex device("CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9]");
  EXPECT_FALSE(std::regex_match(stem, device)) << reduced;
}

} // namespace

// Directory parts go first, then the characters are reduced. Compatibility forms are folded to
// plain letters ("ﬁle①" gives "file1"), but a full-width slash is dropped rather than becoming a
// separator. A name with nothing left before its extension gives an empty string, not a bare
// ".pdf".
TEST(SafeFileName, ReducesToOnePlainComponent) {
  // The long cases come out at 120 bytes with a short extension kept: 115 letters and ".jpeg", or
  // "_com7." (6), 110 letters and ".png" (4). The underscore before a device name counts towards
  // the limit, as in "_LPT1." and 114 letters. "NUL", 150 underscores and "x" shows why the device
  // check must follow the cut: cutting loses the "x", trimming the underscores leaves "NUL", and
  // only then is a prefix needed.
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"Tegning.PDF", "Tegning.PDF"},
      {"Tegning for hytte på Sørlandet.pdf", "Tegning_for_hytte_pa_Sorlandet.pdf"},
      {"Æble  og\tÅs.jpg", "AEble_og_As.jpg"},
      {"../../x.png", "x.png"},
      {"a/b\\c.png", "c.png"},
      {"C:\\Users\\kari\\plan.pdf", "plan.pdf"},
      {"／etc／passwd", "etcpasswd"},
      {"ﬁle①.png", "file1.png"},
      {"a:b*c?<d>|e\".pdf", "abcde.pdf"},
      {"a\x80\xff"
       "b.pdf",
       "ab.pdf"},
      {"  navn .pdf. ", "navn_.pdf"},
      {"CON.pdf", "_CON.pdf"},
      {"lpt1", "_lpt1"},
      {"COM10.png", "COM10.png"},
      {"日本.pdf", ""},
      {".pdf", ""},
      {"_ .bashrc", ""},
      {".", ""},
      {"..", ""},
      {"", ""},
      {"///", ""},
      {std::string(300, 'a') + ".jpeg", std::string(115, 'a') + ".jpeg"},
      {std::string(300, 'b'), std::string(120, 'b')},
      {"LPT1." + std::string(150, 'b'), "_LPT1." + std::string(114, 'b')},
      {"con" + std::string(150, 'x') + ".pdf", "con" + std::string(113, 'x') + ".pdf"},
      {"aux.." + std::string(20, '_') + std::string(150, 'c'),
       "_aux.." + std::string(20, '_') + std::string(94, 'c')},
      {"NUL" + std::string(150, ' ') + "x", "NUL_x"},
      {"NUL" + std::string(150, '_') + "x", "_NUL"},
      {"com7." + std::string(200, 'd') + ".png", "_com7." + std::string(110, 'd') + ".png"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string reduced = at::safe_file_name(c.name);
    EXPECT_EQ(reduced, c.expected);
    expect_safe(reduced, c.name);
  }
}

TEST(SafeFileName, AnyInputGivesANameThatStaysInItsFolder) {
  // Names built from the pieces that trip reducers: separators, dots, blanks, letters that
  // decompose into separators or dots, device names, broken UTF-8 and control characters.
  const std::vector<std::string> pieces = {"/",
                                           "\\",
                                           ".",
                                           "..",
                                           " ",
                                           "\t",
                                           "\n",
                                           std::string(1, '\0'),
                                           "a",
                                           "Z",
                                           "9",
                                           "-",
                                           "_",
                                           "æ",
                                           "ø",
                                           "å",
                                           "ﬁ",
                                           "／",
                                           "＼",
                                           "‥",
                                           "．",
                                           "\xE2\x80\xA8",
                                           "\xff",
                                           "\xC3",
                                           ":",
                                           "*",
                                           "?",
                                           "\"",
                                           "<",
                                           "|",
                                           "CON",
                                           "nul",
                                           "com1",
                                           ".pdf",
                                           "\xEF\xBC\x8E",
                                           "\xCC\x8A",
                                           "日"};
  // The folder need not exist, since parent_path() and filename() work on the text of a path
  // alone.
  fs::path folder = "/srv/eier/42";
  // A fixed seed gives the same names on every run with the same standard library, so a failure
  // can be repeated.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    std::string name;
    int n = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int k = 0; k < n; ++k)
      name += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    std::string reduced = at::safe_file_name(name);
    expect_safe(reduced, name);
    if (!reduced.empty()) {
      // Joining shows what a bad name would do: an absolute one replaces the folder, and one with
      // a separator changes the parent. The filename check also catches a name that the path class
      // would split or read differently.
      ASSERT_EQ((folder / reduced).parent_path(), folder) << name;
      ASSERT_EQ((folder / reduced).filename().string(), reduced) << name;
    }
    // An ASSERT inside expect_safe ends only that helper, so the loop has to look for failures
    // itself. Stopping at the first bad name also avoids thousands of repeated messages.
    if (HasFailure()) return;
  }
}

// Directories are cut off before the dot is sought, so the dot in "a.b/tegning" does not count.
// Leading dots do not start an extension (".pdf" and "..pdf" have none), while a final dot is one
// by itself. Only the last suffix is returned, which is why "tegning.pdf.exe" is an .exe.
TEST(FileExtension, IsTheLastComponentsSuffixInLowerCase) {
  struct Case {
    const char *name, *extension;
  } cases[] = {
      {"Tegning.PDF", ".pdf"},
      {"tegning.pdf.exe", ".exe"},
      {".pdf", ""},
      {"..pdf", ""},
      {"tegning", ""},
      {"a.b/tegning", ""},
      {"x.dir\\bilde.JPeG", ".jpeg"},
      {"../../x.png", ".png"},
      {"a.", "."},
      {"", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(at::file_extension(c.name), c.extension);
  }
}

// Adds a connection owned by the fixture, opened after the base set-up because the data folder
// must be chosen and initialised first.
class Attachments : public DataDirTest {
protected:
  void SetUp() override {
    DataDirTest::SetUp();
    conn = db::open_connection();
  }
  void TearDown() override {
    // The base tear-down closes the thread's and the kept connections, not one held here. It must
    // go first, or Windows would refuse to remove the open database file.
    conn.reset();
    DataDirTest::TearDown();
  }
  std::unique_ptr<db::Connection> conn;

  // The stated size is separate from the content, so a test can claim a large upload without
  // building its bytes; left out, it is the real length.
  std::optional<std::int64_t> save(const std::string &name, const std::string &content,
                                   std::int64_t owner = 42, const std::string &type = "",
                                   std::optional<std::uint64_t> size = std::nullopt) {
    at::Upload upload{name, type, content, size.value_or(content.size())};
    return at::save_attachment(*conn, upload, "customer", owner);
  }
  std::int64_t rows() {
    return db::query_one(*conn, "SELECT COUNT(*) AS n FROM attachments")->integer("n");
  }
  // Takes the row without checking that there is one, so the id must exist.
  db::Row row(std::int64_t id) {
    return *db::query_one(*conn, "SELECT * FROM attachments WHERE id = ?", {id});
  }
  // Looks for the folder first because the iterator throws on a missing one; no folder counts as
  // no files.
  std::size_t stored_files() {
    std::size_t n = 0;
    if (fs::exists(at::upload_dir()))
      for (const auto &e : fs::recursive_directory_iterator(at::upload_dir()))
        n += e.is_regular_file();
    return n;
  }
  // Returns the message of a ValidationError, or "(stored)" when the upload was accepted, so a
  // missing refusal shows up as a text mismatch. Other exceptions pass through and fail the test.
  std::string refusal(const std::string &name, const std::string &content,
                      std::optional<std::uint64_t> size = std::nullopt) {
    try {
      save(name, content, 42, "application/pdf", size);
    } catch (const ValidationError &e) {
      return e.what();
    }
    return "(stored)";
  }
};

TEST_F(Attachments, StoresTheFileEncryptedInTheOwnersFolderAndDescribesIt) {
  std::string content = "%PDF-1.7 tegning\n" + std::string(1000, '\x01');
  auto id = save("Tegning for hytte på Sørlandet.pdf", content, 42, "application/pdf; name=x");
  ASSERT_TRUE(id);
  db::Row r = row(*id);
  EXPECT_EQ(r.text("entity_type"), "customer");
  EXPECT_EQ(r.integer("entity_id"), 42);
  EXPECT_EQ(r.text("original_name"), "Tegning for hytte på Sørlandet.pdf");
  // The parameter after the semicolon is dropped from the type that was sent.
  EXPECT_EQ(r.text("mime_type"), "application/pdf");
  EXPECT_FALSE(r.text("uploaded_at").empty());

  std::string stored = r.text("stored_name");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(stored, m, std::regex("([0-9a-f]{32})_(.*)"))) << stored;
  // In a UUID written without dashes, digit 12 holds the version and digit 16 the variant, whose
  // top bits 10 leave only 8, 9, a or b.
  EXPECT_EQ(m[1].str()[12], '4') << "a version-4 UUID";
  EXPECT_NE(std::string("89ab").find(m[1].str()[16]), std::string::npos) << "RFC 4122 variant";
  EXPECT_EQ(m[2].str(), "Tegning_for_hytte_pa_Sorlandet.pdf");
  fs::path path = db::data_dir() / "attachments" / "customer" / "42" / stored;
  EXPECT_EQ(r.text("file_path"), "attachments/customer/42/" + stored) << "inside the data folder";
  EXPECT_EQ(at::stored_path(r.text("file_path")), path);

  std::string on_disk = *files::read_file(path);
  EXPECT_EQ(on_disk.find("%PDF"), std::string::npos);
  EXPECT_EQ(secrets_store::decrypt_bytes(on_disk), content);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(at::read_attachment_bytes(r), content);

  auto again = save("Tegning for hytte på Sørlandet.pdf", content);
  EXPECT_NE(row(*again).text("stored_name"), stored) << "the same file again is a second file";
}

// The original name has no character that survives reduction, so "fil" takes its place with the
// lower-cased extension. An empty type is stored as NULL, not as empty text.
TEST_F(Attachments, NamesThatReduceToNothingAreStoredAsFil) {
  auto id = save("日本.JPG", "bilde");
  EXPECT_TRUE(std::regex_match(row(*id).text("stored_name"), std::regex("[0-9a-f]{32}_fil\\.jpg")));
  auto untyped = save("kart.png", "bilde", 42, "");
  EXPECT_TRUE(row(*untyped).is_null("mime_type"));
}

// A missing upload and one with an empty name both count as no file, even when the latter carries
// content. The upload folder must not be created for them either.
TEST_F(Attachments, NoFileMeansNoValueAndNothingWritten) {
  EXPECT_FALSE(at::save_attachment(*conn, std::nullopt, "customer", 42));
  EXPECT_FALSE(save("", "innhold"));
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(fs::exists(at::upload_dir()));
}

TEST_F(Attachments, RefusesTypeBeforeSizeAndLeavesNothingBehind) {
  const std::string type_msg = at::kTypeRefused, size_msg = at::kTooLarge;
  std::string small = "innhold";
  std::uint64_t over = at::MAX_SIZE + 1;
  EXPECT_EQ(refusal(".pdf", small), type_msg);
  EXPECT_EQ(refusal("tegning.pdf.exe", small), type_msg);
  EXPECT_EQ(refusal("tegning", small), type_msg);
  // The trailing blank belongs to the extension here, so ".pdf " is refused although
  // safe_file_name would trim it.
  EXPECT_EQ(refusal("tegning.pdf ", small), type_msg);
  // A reader that stopped keeping bytes tells the true size beside what it kept.
  EXPECT_EQ(refusal("stor.exe", "", over), type_msg);
  EXPECT_EQ(refusal("stor.pdf", "", over), size_msg);
  EXPECT_EQ(refusal("stor.pdf", std::string(over, 'x')), size_msg);
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(stored_files(), 0u);

  // Exactly MAX_SIZE is accepted; the refusals above start one byte over it.
  std::string exact(at::MAX_SIZE, 'x');
  auto id = save("akkurat.webp", exact);
  ASSERT_TRUE(id);
  EXPECT_EQ(at::read_attachment_bytes(row(*id))->size(), at::MAX_SIZE);
}

TEST_F(Attachments, ListsTheOwnersFilesNewestFirst) {
  auto a = *save("a.pdf", "a");
  auto b = *save("b.pdf", "b");
  save("annen.pdf", "c", 7);
  // The later upload has the earlier time: the list goes by time, not by id.
  const std::string set_time = "UPDATE attachments SET uploaded_at = ? WHERE id = ?";
  db::execute(*conn, set_time, {"2024-01-01 10:00:00", a});
  db::execute(*conn, set_time, {"2024-01-01 09:59:59", b});
  auto list = at::list_attachments(*conn, "customer", 42);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].integer("id"), a);
  EXPECT_EQ(list[1].integer("id"), b);
  EXPECT_EQ(list[0].text("original_name"), "a.pdf") << "every column";
  EXPECT_EQ(at::list_attachments(*conn, "customer", 7).size(), 1u);
  EXPECT_TRUE(at::list_attachments(*conn, "customer", 8).empty());
}

// The id, the entity type and the entity id must all match, so knowing an id is not enough to
// reach another owner's row.
TEST_F(Attachments, FindsARowOnlyUnderItsOwner) {
  auto id = *save("a.pdf", "a");
  EXPECT_TRUE(at::get_attachment(*conn, id, "customer", 42));
  EXPECT_FALSE(at::get_attachment(*conn, id, "customer", 43));
  EXPECT_FALSE(at::get_attachment(*conn, id, "quote", 42));
  EXPECT_FALSE(at::get_attachment(*conn, id + 1, "customer", 42));
}

TEST_F(Attachments, ReadingAMissingFileGivesNoValueAndADamagedOneThrows) {
  db::Row r = row(*save("a.pdf", "innhold"));
  fs::path path = at::stored_path(r.text("file_path"));

  db::Row elsewhere = r;
  // This path has no "attachments" part to resolve from, so no value comes back, although a file
  // of the same name lies in today's folder.
  elsewhere.set("file_path", (fs::path("/gammel/plass") / path.filename()).string());
  EXPECT_FALSE(at::read_attachment_bytes(elsewhere));

  files::write_file(path, "ikke et token");
  EXPECT_THROW(at::read_attachment_bytes(r), secrets_store::InvalidToken);
  fs::remove(path);
  EXPECT_FALSE(at::read_attachment_bytes(r));
}

// An absolute path is resolved by taking what follows its last "attachments" folder and placing it
// under the current data folder. Using the first one in the /mnt example would look for
// "kopi/data/..." inside the upload folder. A path that climbs out with ".." gives an empty path
// instead.
TEST_F(Attachments, PathsOfAnotherFolderAreFoundInTheFolderOfToday) {
  db::Row r = row(*save("a.pdf", "innhold"));
  std::string inside = r.text("file_path");
  // A row from before paths were kept relative, made while the folder lay elsewhere.
  db::Row old = r;
  old.set("file_path", "/home/forrige/VarnikCRM/data/" + inside);
  EXPECT_EQ(at::read_attachment_bytes(old), "innhold");
  old.set("file_path", "/mnt/attachments/kopi/data/" + inside); // the last one counts
  EXPECT_EQ(at::read_attachment_bytes(old), "innhold");
  for (const char *outside : {"attachments/../varnik_crm.db", "/x/attachments/../../etc/passwd"})
    EXPECT_EQ(at::stored_path(outside), fs::path()) << outside;
}

TEST_F(Attachments, DeletingRemovesFileAndRowAlsoWhenTheFileIsGone) {
  auto keep = *save("behold.pdf", "b");
  auto id = *save("slett.pdf", "s");
  fs::path path = at::stored_path(row(id).text("file_path"));
  at::delete_attachment(*conn, id);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(rows(), 1);
  at::delete_attachment(*conn, id); // again: nothing to do
  at::delete_attachment(*conn, 9999);

  // Here the file disappears behind the service's back; the row must still go, or it would stay
  // listed with nothing to open.
  auto gone = *save("borte.pdf", "g");
  fs::remove(at::stored_path(row(gone).text("file_path")));
  at::delete_attachment(*conn, gone);
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(fs::exists(at::stored_path(row(keep).text("file_path"))));
  EXPECT_TRUE(fs::is_directory(at::upload_dir() / "customer" / "42")) << "the folder stays";
}

// The row may go only once the file is gone; otherwise the file would stay on disk with nothing
// pointing to it.
TEST_F(Attachments, AFileThatCannotBeDeletedKeepsItsRow) {
  auto id = *save("a.pdf", "a");
  fs::path path = at::stored_path(row(id).text("file_path"));
  fs::remove(path);
  fs::create_directories(path / "innhold"); // a non-empty folder in its place cannot be removed
  EXPECT_ANY_THROW(at::delete_attachment(*conn, id));
  EXPECT_EQ(rows(), 1);
}

TEST_F(Attachments, RemovingAnOwnersFilesLeavesOtherOwnersAlone) {
  save("a.pdf", "a");
  save("b.pdf", "b");
  auto other = *save("c.pdf", "c", 7);
  // Unlike delete_attachment, which leaves the owner's folder in place, this removes the folder
  // together with its rows.
  at::remove_entity_files(*conn, "customer", 42);
  EXPECT_FALSE(fs::exists(at::upload_dir() / "customer" / "42"));
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(fs::exists(at::stored_path(row(other).text("file_path"))));
  at::remove_entity_files(*conn, "customer", 42); // nothing left: fine
}

TEST_F(Attachments, TheStoredTokenOpensWithAnIndependentFernetAndHidesTheContent) {
  // Text made only of base64 letters, so a window of it could only be found in the token if
  // the content had been written in clear.
  std::string content;
  for (int i = 0; content.size() < 8192; ++i)
    content += "TegningForHytte" + std::to_string(i) + "Plan";
  db::Row r = row(*save("plan.png", content));
  std::string on_disk = *files::read_file(at::stored_path(r.text("file_path")));
  // Windows of 12 bytes start at every third offset, so a run of 14 or more content bytes left in
  // clear holds at least one whole window.
  for (std::size_t i = 0; i + 12 <= content.size(); i += 3)
    ASSERT_EQ(on_disk.find(content.substr(i, 12)), std::string::npos) << "offset " << i;

  // Python reads the key file and the stored file as they are, which proves that both follow the
  // Fernet format and not merely that the program can read its own output. The test needs
  // /usr/bin/python3 with the cryptography package.
  fs::path script = dir / "fernet_open.py";
  fs::path out = dir / "clear.bin";
  files::write_file(script, "import sys\n"
                            "from cryptography.fernet import Fernet\n"
                            "key = open(sys.argv[1], 'rb').read()\n"
                            "token = open(sys.argv[2], 'rb').read()\n"
                            "open(sys.argv[3], 'wb').write(Fernet(key).decrypt(token))\n");
  std::string command = "/usr/bin/python3 " + script.string() + " " +
                        secrets_store::key_path().string() + " " +
                        at::stored_path(r.text("file_path")).string() + " " + out.string();
  // A wrong key or a damaged token raises an exception in the script, which then exits with a
  // non-zero status.
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(files::read_file(out), content);
}
