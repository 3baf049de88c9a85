/*
 * Exercises the path of a received file on a real temporary directory: the offered name is
 * cleaned, a free destination is chosen, a partial file is created beside it, and the finished
 * file is moved into place. The rule running through these tests is that an existing entry is
 * neither overwritten nor followed; a numbered name is used instead. Each file system test owns
 * its own TempDir, whose contents are the only state its steps share, so the order of touch,
 * create and move calls within a test matters.
 */
#include "vostel/agent/session/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace vostel::agent::session;

namespace {

// Owns a directory for the length of one test. Declare it before any folder or partial file made
// from it, so that it is destroyed after them.
struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    // The random number and process id keep tests running in parallel out of each other's
    // directories.
    path = fs::temp_directory_path() / ("vostel-files-" + std::to_string(rd()) + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(path, ec);
  }
  void touch(const std::string& name, const std::string& content = "x") const {
    // The temporary stream closes at the end of the statement, so the content is on the file
    // system before the next call looks. An existing file of that name is truncated.
    std::ofstream(path / name, std::ios::binary) << content;
  }
  DownloadsFolder folder() const {
    auto opened = open_downloads_folder(path);
    // ASSERT_TRUE cannot be used here because it returns without a value.
    EXPECT_TRUE(opened.has_value()) << opened.error().error.to_string();
    return std::move(*opened);
  }
  // A missing file reads as an empty string, so comparing with non-empty content also proves that
  // the file exists.
  std::string read(const std::string& name) const {
    std::ifstream in(path / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

}  // namespace

// Several rows are near misses of rejected names: com0, CON1 and conin.txt resemble reserved
// device names but must pass unchanged.
TEST(SanitizeFileName, AcceptedNames) {
  const std::string a250(250, 'a');
  const std::string a199(199, 'a');
  struct Case {
    std::string offered, expected;
  } cases[] = {
      {"../../informe.txt", "informe.txt"},
      {"C:\\Users\\x\\notas.txt", "notas.txt"},
      {" \t informe.pdf \t", "informe.pdf"},
      {"a\tb.txt", "ab.txt"},
      {"a:b*c?.txt", "abc.txt"},
      {"a|b\"c.txt", "abc.txt"},
      {"name. . .", "name"},
      {"com0", "com0"},
      {"conin.txt", "conin.txt"},
      {"CON1", "CON1"},
      {"\u00a0\u3000hola\u2003", "hola"},
      {"x\u0085\u009f.txt", "x.txt"},
      {"factura\u202Etxt.exe", "facturatxt.exe"},
      {"\u200E\u2066a\u2069\u200F", "a"},
      {a250, std::string(200, 'a')},
      {a199 + "\u00e9" + "mas", a199 + "\u00e9"},
      {a199 + "\U0001F600" + "mas", a199 + "\U0001F600"},
      {std::string(200, 'b'), std::string(200, 'b')},
  };
  for (const auto& c : cases) {
    auto r = sanitize_file_name(c.offered);
    ASSERT_TRUE(r.has_value()) << c.offered;
    EXPECT_EQ(*r, c.expected) << c.offered;
  }
  // The limit of 200 counts code points, not bytes. After 199 letters, one two-byte character
  // gives 201 bytes and one four-byte character gives 203, and neither may be split or dropped.
  EXPECT_EQ(sanitize_file_name(a199 + "\u00e9" + "mas")->size(), 201u);
  EXPECT_EQ(sanitize_file_name(a199 + "\U0001F600" + "mas")->size(), 203u);
}

TEST(SanitizeFileName, RejectedNames) {
  // The explicit length 3 keeps the NUL inside the string; without it the name would be just "a".
  // Reserved names match in any case and by the part before the first dot, as nul.tar.gz shows.
  // Names such as "::" are refused because nothing is left after cleaning, and invalid UTF-8 is
  // refused rather than repaired.
  const std::string rejected[] = {
      "", "carpeta/", "   ", ".", "..", "...", std::string("a\0b", 3), "\x01\x02\x7f", "con", "Con.txt",
      "lpt9.log", "nul.tar.gz", "AUX", "::", "\u202E", "\xff\xfe.txt",
  };
  for (const auto& name : rejected) {
    auto r = sanitize_file_name(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().to_string(), "el nombre del archivo no es utilizable");
  }
}

TEST(ChooseDestination, NumbersFreeNames) {
  TempDir dir;
  EXPECT_EQ(*choose_destination(dir.path, "foto.jpg"), dir.path / "foto.jpg");
  dir.touch("foto.jpg");
  EXPECT_EQ(*choose_destination(dir.path, "foto.jpg"), dir.path / "foto (1).jpg");
  dir.touch("foto (1).jpg");
  EXPECT_EQ(*choose_destination(dir.path, "foto.jpg"), dir.path / "foto (2).jpg");
  fs::remove(dir.path / "foto (1).jpg");
  // With (2) taken and (1) free again, the answer must be (1): the search takes the lowest free
  // number, not the highest plus one.
  dir.touch("foto (2).jpg");
  EXPECT_EQ(*choose_destination(dir.path, "foto.jpg"), dir.path / "foto (1).jpg");

  // The number goes before the last extension only, and a leading dot does not start an extension.
  struct Case {
    std::string taken, expected;
  } cases[] = {{"archive.tar.gz", "archive.tar (1).gz"}, {".bashrc", ".bashrc (1)"}, {"README", "README (1)"}};
  for (const auto& c : cases) {
    dir.touch(c.taken);
    EXPECT_EQ(*choose_destination(dir.path, c.taken), dir.path / c.expected);
  }

  fs::create_directory(dir.path / "carpeta");
  EXPECT_EQ(*choose_destination(dir.path, "carpeta"), dir.path / "carpeta (1)");
  // The link's target does not exist, so a check that follows links would call the name free. The
  // entry itself must count as taken.
  fs::create_symlink(dir.path / "no-existe", dir.path / "roto");
  EXPECT_EQ(*choose_destination(dir.path, "roto"), dir.path / "roto (1)");
}

TEST(ChooseDestination, FailsWhenAllAlternativesTaken) {
  TempDir dir;
  dir.touch("a.txt");
  // With the plain name this occupies 1000 names, the whole range the search tries.
  for (unsigned n = 1; n <= 999; ++n) dir.touch(numbered_name("a.txt", n));
  auto r = choose_destination(dir.path, "a.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "ya hay demasiados archivos con el nombre a.txt");
  auto p = create_partial_file(dir.folder(), "a.txt");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().kind, PartialFailure::Kind::NoFreeName);
}

TEST(PartialPath, AppendsSuffixToLastComponent) {
  EXPECT_EQ(partial_path_for("/d/informe.pdf"), fs::path("/d/informe.pdf.parcial"));
  EXPECT_EQ(partial_path_for("/d/README"), fs::path("/d/README.parcial"));
  EXPECT_EQ(partial_path_for("/d/.bashrc"), fs::path("/d/.bashrc.parcial"));
}

// No final file exists at any point here, so the numbering is driven by the partial files alone. A
// destination counts as usable only if its partial name can be created too.
TEST(CreatePartialFile, NeverSharesOrFollowsExistingPartials) {
  TempDir dir;
  const DownloadsFolder folder = dir.folder();
  auto first = create_partial_file(folder, "doc.txt");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->final_path, dir.path / "doc.txt");
  EXPECT_EQ(first->partial_path, dir.path / "doc.txt.parcial");

  // A second transfer of the same name while the first is running gets its own files.
  auto second = create_partial_file(folder, "doc.txt");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->final_path, dir.path / "doc (1).txt");
  EXPECT_EQ(second->partial_path, dir.path / "doc (1).txt.parcial");

  // A planted symlink is skipped, and its target is neither followed nor truncated.
  dir.touch("victima", "contenido");
  fs::create_symlink(dir.path / "victima", dir.path / "otro.bin.parcial");
  auto third = create_partial_file(folder, "otro.bin");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->partial_path, dir.path / "otro (1).bin.parcial");
  EXPECT_EQ(dir.read("victima"), "contenido");
}

TEST(CreatePartialFile, ReportsCreateFailure) {
  // The name alone has 250 bytes and fits the usual 255-byte limit, but ".parcial" adds 8 and
  // makes 258. The failure therefore belongs to creating the partial file, not to choosing a
  // destination.
  TempDir dir;
  // A name the file system cannot hold once the suffix is added.
  const std::string name(250, 'a');
  auto r = create_partial_file(dir.folder(), name);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, PartialFailure::Kind::CreateFailed);
  EXPECT_EQ(r.error().partial_path, dir.path / (name + ".parcial"));
  EXPECT_FALSE(r.error().error.to_string().empty());
}

TEST(MoveIntoPlace, NeverReplacesAnEntryCreatedMeanwhile) {
  TempDir dir;
  const DownloadsFolder folder = dir.folder();
  auto p = create_partial_file(folder, "a.txt");
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(::write(p->fd.get(), "nuevo", 5), 5);
  // These entries must appear after the partial file is created, while final_path still points to
  // a.txt. The move then finds a.txt and a (1).txt taken and settles on a (2).txt.
  dir.touch("a.txt", "viejo");
  dir.touch("a (1).txt", "viejo1");
  auto moved = move_into_place(folder, p->partial_path, p->final_path, "a.txt");
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  EXPECT_EQ(*moved, dir.path / "a (2).txt");
  EXPECT_EQ(dir.read("a.txt"), "viejo");
  EXPECT_EQ(dir.read("a (1).txt"), "viejo1");
  EXPECT_EQ(dir.read("a (2).txt"), "nuevo");
  EXPECT_FALSE(fs::exists(p->partial_path));
}

TEST(FileNameText, ReplacesInvalidBytes) {
  EXPECT_EQ(file_name_text("/x/informe.pdf"), "informe.pdf");
  // The literal is split after \xff because a hex escape would otherwise swallow the following b.
  // The truncated sequence \xe2\x82 becomes one replacement character, not one per byte.
  EXPECT_EQ(file_name_text(fs::path("/x/a\xff" "b\xe2\x82.txt")), "a\uFFFDb\uFFFD.txt");
}
