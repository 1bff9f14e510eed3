// gentree: builds deterministic directory trees for benchmarking a tree walk.
//
//   gentree media N DEST   a media library of about N entries
//   gentree flat  N DEST   one directory holding N files, created in shuffled order
//   gentree chain D DEST   D nested one-letter directories, one file at every level
//
// The same arguments always give the same tree: the generator is seeded with a
// constant and never looks at the clock. Everything is created relative to
// directory descriptors, so neither depth nor path length is limited by
// PATH_MAX, and files are empty so that generation stays fast.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string& what, int err) {
  std::fprintf(stderr, "gentree: %s: %s\n", what.c_str(), std::strerror(err));
  std::exit(1);
}

// xoshiro256** seeded through splitmix64: small, fast and identical on every
// platform, unlike the distributions of <random>.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    for (auto& word : s_) {
      seed += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
  }

  std::uint64_t Next() {
    const std::uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

  // Uniform in [lo, hi]; the modulo bias is irrelevant at these ranges.
  int Range(int lo, int hi) {
    return lo + static_cast<int>(Next() % static_cast<std::uint64_t>(hi - lo + 1));
  }

  // True with probability percent/100.
  bool Chance(int percent) { return Range(0, 99) < percent; }

  template <typename T, std::size_t K>
  const T& Pick(const T (&items)[K]) {
    return items[Next() % K];
  }

 private:
  static std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

struct Counts {
  long dirs = 0;
  long files = 0;
  long symlinks = 0;
  long Entries() const { return dirs + files + symlinks; }
};

// An open directory that new entries are created in.
class Dir {
 public:
  Dir(int fd, Counts* counts) : fd_(fd), counts_(counts) {}
  Dir(Dir&& other) noexcept : fd_(std::exchange(other.fd_, -1)), counts_(other.counts_) {}
  Dir& operator=(Dir&& other) noexcept {
    std::swap(fd_, other.fd_);
    counts_ = other.counts_;
    return *this;
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (fd_ >= 0) close(fd_);
  }

  Dir MakeDir(const std::string& name) {
    if (mkdirat(fd_, name.c_str(), 0755) != 0) Die("mkdir " + name, errno);
    const int fd = openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) Die("open " + name, errno);
    ++counts_->dirs;
    return Dir(fd, counts_);
  }

  void MakeFile(const std::string& name) {
    const int fd = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) Die("create " + name, errno);
    close(fd);
    ++counts_->files;
  }

  void MakeSymlink(const std::string& name, const std::string& target) {
    if (symlinkat(target.c_str(), fd_, name.c_str()) != 0) Die("symlink " + name, errno);
    ++counts_->symlinks;
  }

 private:
  int fd_;
  Counts* counts_;
};

// ---------------------------------------------------------------------------
// media: movies and series with the names a real library collects.

const char* const kWords[] = {
    "Night",    "Long",        "River",         "Shadow",
    "Storm",    "Silent",      "Golden",        "Iron",
    "Last",     "Winter",      "Summer",        "City",
    "Garden",   "Fire",        "Ghost",         "Blue",
    "Red",      "Empire",      "Kingdom",       "Return",
    "Secret",   "Hidden",      "Broken",        "Wild",
    "Dark",     "Light",       "Road",          "Heart",
    "Stone",    "Glass",       "Paper",         "House",
    "Island",   "Ocean",       "Mountain",      "Valley",
    "Station",  "Train",       "Letter",        "Promise",
    "Dream",    "Machine",     "Signal",        "Harbor",
    "Crown",    "Wolf",        "Raven",         "Falcon",
    "Dragon",   "Echo",        "Mirror",        "Orchard",
    "Frontier", "Horizon",     "Midnight",      "Morning",
    "Sister",   "Brother",     "Father",        "Mother",
    "Stranger", "Hunter",      "Doctor",        "Captain",
    "Amélie",   "Señor",       "Über",          "Zoë",
    "Café",     "Fjörd",       "Noël",          "Ångström",
    "FBI",      "NYC",         "UFO",           "X",
    "II",       "III",         "Mr.",           "Dr.",
    "Don't",    "Rock'n'Roll", "Tom & Jerry's", "Hello, World",
    "Go!",      "Wait...",     "1984",          "42",
};
const char* const kSmallWords[] = {"the", "of", "and", "in", "on", "a", "to", "for", "with"};
const char* const kResolutions[] = {"1080p", "720p", "2160p", "480p"};
const char* const kSources[] = {"BluRay", "WEB-DL", "WEBRip", "HDTV", "DVDRip", "BDRip"};
const char* const kCodecs[] = {"x264", "x265", "H.264", "HEVC", "AV1"};
const char* const kGroups[] = {"GRP", "SPARKS", "NTb", "FLUX", "rarbg", "EVO", "Kraken"};
const char* const kVideoExts[] = {"mkv", "mkv", "mkv", "mp4", "mp4", "avi", "m4v", "MKV"};
const char* const kSubLangs[] = {"en", "en",    "de",        "fr",     "es", "it",
                                 "nl", "pt-BR", "en.forced", "en.sdh", "ja", "sv"};
const char* const kSubExts[] = {"srt", "srt", "srt", "ass", "sub", "vtt"};
const char* const kExtras[] = {"Behind the Scenes", "Deleted Scene", "Trailer",  "Interview",
                               "Making Of",         "Featurette",    "Gag Reel", "Teaser"};
const char* const kEpisodeTitles[] = {
    "Pilot",     "The Beginning", "Homecoming", "Crossroads", "Aftermath",      "The Long Way Home",
    "Reckoning", "Finale",        "Part One",   "Part Two",   "Lost and Found", "Fallout"};

// Joins pieces into one string. Also sidesteps a false -Wrestrict warning
// that g++ 12 gives for "literal" + std::string temporaries at -O3.
template <typename... Parts>
std::string Cat(const Parts&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

std::string Capitalized(std::string word) {
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
  return word;
}

// "The Long Night", "Return of the Iron Wolf", "City", ...
std::string TitleWords(Rng& rng) {
  std::string title;
  if (rng.Chance(30)) title = "The ";
  const int words = rng.Range(1, 4);
  for (int i = 0; i < words; ++i) {
    if (i > 0) {
      title += ' ';
      if (rng.Chance(25)) {
        title += rng.Pick(kSmallWords);
        title += ' ';
      }
    }
    std::string word = rng.Pick(kWords);
    if (rng.Chance(3)) {
      for (auto& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    title += word;
  }
  if (rng.Chance(5)) {
    title += ' ';
    title += std::to_string(rng.Range(2, 5));
  }
  return Capitalized(title);
}

// "The Long Night" -> "The.Long.Night": the dotted style of release names.
std::string Dotted(const std::string& title) {
  std::string out;
  for (const char c : title) {
    if (c == ' ') {
      if (!out.empty() && out.back() != '.') out += '.';
    } else if (c != ',' && c != '&' && c != '!') {
      out += c;
    }
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::string Two(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

// A name not yet used in one directory: a clash gets the year bumped.
std::string UniqueTitle(Rng& rng, std::set<std::string>& used, std::string* plain, int* year) {
  for (;;) {
    *plain = TitleWords(rng);
    *year = rng.Range(1931, 2024);
    for (int tries = 0; tries < 8; ++tries, ++*year) {
      std::string name = *plain + " (" + std::to_string(*year) + ")";
      if (used.insert(name).second) return name;
    }
  }
}

void MakeMovie(Rng& rng, Dir& movies, std::set<std::string>& used, std::string* made) {
  std::string plain;
  int year = 0;
  const std::string folder = UniqueTitle(rng, used, &plain, &year);
  *made = folder;
  Dir dir = movies.MakeDir(folder);

  std::string base;
  if (rng.Chance(55)) {
    // One draw per statement: the order in which operands are evaluated is
    // unspecified, and the tree must not depend on the compiler.
    const char* const resolution = rng.Pick(kResolutions);
    const char* const source = rng.Pick(kSources);
    const char* const codec = rng.Pick(kCodecs);
    const char* const group = rng.Pick(kGroups);
    base = Cat(Dotted(plain), ".", std::to_string(year), ".", resolution, ".", source, ".", codec,
               "-", group);
  } else {
    base = folder;
  }
  dir.MakeFile(Cat(base, ".", rng.Pick(kVideoExts)));

  std::set<std::string> subs;
  const int nsubs = rng.Range(0, 3);
  for (int i = 0; i < nsubs; ++i) {
    const char* const lang = rng.Pick(kSubLangs);
    const std::string sub = Cat(base, ".", lang, ".", rng.Pick(kSubExts));
    if (subs.insert(sub).second) dir.MakeFile(sub);
  }
  if (rng.Chance(50)) dir.MakeFile("poster.jpg");
  if (rng.Chance(30)) dir.MakeFile("fanart.jpg");
  if (rng.Chance(40)) dir.MakeFile("movie.nfo");
  if (rng.Chance(5)) dir.MakeFile(".DS_Store");
  if (rng.Chance(2)) dir.MakeFile(Cat("._", base, ".mkv"));

  if (rng.Chance(20)) {
    Dir extras = dir.MakeDir(rng.Chance(80) ? "Extras" : "Featurettes");
    const int n = rng.Range(2, 6);
    for (int i = 1; i <= n; ++i) {
      const char* const what = rng.Pick(kExtras);
      extras.MakeFile(Cat(what, " ", std::to_string(i), rng.Chance(70) ? ".mkv" : ".mp4"));
    }
  }
}

void MakeSeries(Rng& rng, Dir& shows, std::set<std::string>& used, std::string* made) {
  std::string plain;
  int year = 0;
  const std::string folder = UniqueTitle(rng, used, &plain, &year);
  *made = folder;
  Dir dir = shows.MakeDir(folder);

  if (rng.Chance(50)) dir.MakeFile("tvshow.nfo");
  if (rng.Chance(50)) dir.MakeFile("poster.jpg");
  if (rng.Chance(30)) dir.MakeFile("banner.jpg");
  if (rng.Chance(5)) dir.MakeFile(".DS_Store");
  if (rng.Chance(2)) {
    Dir thumbs = dir.MakeDir(".@__thumb");
    const int n = rng.Range(1, 3);
    for (int i = 0; i < n; ++i) thumbs.MakeFile(Cat("s", std::to_string(i), ".jpg"));
  }

  const bool dotted = rng.Chance(60);
  const std::string show = Dotted(plain);
  const char* const resolution = rng.Pick(kResolutions);
  const char* const source = rng.Pick(kSources);
  const char* const group = rng.Pick(kGroups);
  const char* const ext = rng.Pick(kVideoExts);
  const char* const second_lang = rng.Pick(kSubLangs);

  // Skewed towards short runs, with the occasional long-running show.
  int seasons = rng.Range(1, 4);
  if (rng.Chance(25)) seasons += rng.Range(1, 6);
  const bool specials = rng.Chance(10);
  for (int s = specials ? 0 : 1; s <= seasons; ++s) {
    Dir season = dir.MakeDir(s == 0 ? "Specials" : Cat("Season ", Two(s)));
    if (rng.Chance(3)) season.MakeFile(".DS_Store");
    const int episodes = s == 0 ? rng.Range(1, 4) : rng.Range(6, 18);
    for (int e = 1; e <= episodes; ++e) {
      const std::string code = Cat("S", Two(s), "E", Two(e));
      std::string base;
      if (dotted) {
        base = Cat(show, ".", code, ".", resolution, ".", source, "-", group);
      } else {
        base = Cat(plain, " - ", code, " - ", rng.Pick(kEpisodeTitles));
      }
      season.MakeFile(Cat(base, ".", ext));
      season.MakeFile(Cat(base, ".en.srt"));
      if (rng.Chance(50) && std::strcmp(second_lang, "en") != 0) {
        season.MakeFile(Cat(base, ".", second_lang, ".srt"));
      }
    }
  }
}

void GenerateMedia(long target, Dir& root, Counts& counts) {
  Rng rng(0x766f726e62656e63ULL);
  Dir movies = root.MakeDir("Movies");
  Dir shows = root.MakeDir("TV Shows");
  Dir recent = root.MakeDir("Recently Added");
  root.MakeFile(".DS_Store");
  root.MakeFile("library.db");
  {
    Dir cache = root.MakeDir(".cache");
    Dir thumbs = cache.MakeDir("thumbnails");
    for (int i = 0; i < 8; ++i) thumbs.MakeFile(std::to_string(i * 7919 % 1000) + ".png");
    cache.MakeFile("index.tmp");
  }

  std::set<std::string> used_movies;
  std::set<std::string> used_shows;
  std::vector<std::string> links;  // targets for "Recently Added", relative to it
  std::string last;
  long titles = 0;
  // Symlinks and the few top-level entries are made after the titles; leave
  // room for them so that the total lands near the target.
  const long reserve = 2 + target / 10000;
  while (counts.Entries() + reserve < target) {
    std::string made;
    if (rng.Chance(55)) {
      MakeMovie(rng, movies, used_movies, &made);
      last = Cat("Movies/", made);
    } else {
      MakeSeries(rng, shows, used_shows, &made);
      last = Cat("TV Shows/", made);
    }
    ++titles;
    if (rng.Chance(1)) links.push_back(Cat("../", last));
  }
  std::set<std::string> link_names;
  for (const auto& target_path : links) {
    const std::string name = target_path.substr(target_path.rfind('/') + 1);
    if (link_names.insert(name).second) recent.MakeSymlink(name, target_path);
  }
  if (!last.empty()) root.MakeSymlink("latest", last);
  // A library moved from another disk leaves a link to nowhere behind.
  root.MakeSymlink("old-library", "../mnt/old-disk/Media");
  std::fprintf(stderr, "gentree: %ld titles\n", titles);
}

// ---------------------------------------------------------------------------
// flat: one big directory, names of mixed length sharing prefixes.

std::string Base36(std::uint64_t n) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 36]);
    n /= 36;
  } while (n != 0);
  return out;
}

std::string RandomLetters(Rng& rng, int length) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-.";
  std::string out;
  out.reserve(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) out += kChars[rng.Next() % (sizeof kChars - 1)];
  // Keep the name clear of leading dots (hidden) and trailing blanks.
  if (!out.empty() && (out[0] == '.' || out[0] == ' ')) out[0] = 'x';
  if (!out.empty() && out.back() == ' ') out.back() = 'y';
  return out;
}

// Every name embeds its index, which keeps them unique without a lookup.
std::string FlatName(Rng& rng, long i) {
  char buf[64];
  switch (rng.Range(0, 7)) {
    case 0: std::snprintf(buf, sizeof buf, "IMG_%07ld.JPG", i); return buf;
    case 1: std::snprintf(buf, sizeof buf, "DSC%07ld.jpg", i); return buf;
    case 2: {
      const int season = rng.Range(1, 12);
      const int episode = rng.Range(1, 24);
      return Cat("Show.Name.S", Two(season), "E", Two(episode), ".",
                 Base36(static_cast<std::uint64_t>(i)), ".1080p.mkv");
    }
    case 3: return Cat("track ", std::to_string(i), " - ", TitleWords(rng), ".flac");
    case 4: return Base36(static_cast<std::uint64_t>(i));
    case 5:
      return Cat(RandomLetters(rng, rng.Range(1, 60)), "-", Base36(static_cast<std::uint64_t>(i)));
    case 6:
      return Cat("a", std::string(static_cast<std::size_t>(rng.Range(0, 40)), 'a'), "_",
                 std::to_string(i), ".mp4");
    default: return Cat(TitleWords(rng), " (", std::to_string(i), ").srt");
  }
}

void GenerateFlat(long n, Dir& root) {
  Rng rng(0x666c617400000001ULL);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) names.push_back(FlatName(rng, i));
  for (std::size_t i = names.size(); i > 1; --i) {
    std::swap(names[i - 1], names[rng.Next() % i]);
  }
  for (const auto& name : names) root.MakeFile(name);
}

// ---------------------------------------------------------------------------
// chain: depth without breadth; the deepest path stays below PATH_MAX for
// D = 2000 only because every component is one letter.

void GenerateChain(long depth, Dir root) {
  Dir dir = std::move(root);
  for (long level = 0; level < depth; ++level) {
    dir.MakeFile("f.mkv");
    dir = dir.MakeDir("d");
  }
  dir.MakeFile("f.mkv");
}

[[noreturn]] void Usage() {
  std::fputs(
      "usage: gentree SHAPE N DEST\n"
      "  media N   media library of about N entries (movies, series, subtitles)\n"
      "  flat N    one directory with N files, created in shuffled order\n"
      "  chain D   D nested directories with one file at every level (D defaults to 2000)\n"
      "DEST must not exist; it is created.\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 3 && std::strcmp(argv[1], "chain") == 0)) Usage();
  const std::string_view shape = argv[1];
  const char* const dest = argv[argc - 1];
  long n = 2000;
  if (argc == 4) {
    const std::string_view arg = argv[2];
    const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
    if (ec != std::errc() || end != arg.data() + arg.size() || n < 0 || n > 100'000'000) {
      std::fprintf(stderr, "gentree: bad count '%s'\n", argv[2]);
      return 2;
    }
  }
  if (shape != "media" && shape != "flat" && shape != "chain") Usage();

  if (mkdir(dest, 0755) != 0) Die(std::string("mkdir ") + dest, errno);
  const int fd = open(dest, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) Die(std::string("open ") + dest, errno);
  Counts counts;
  Dir root(fd, &counts);
  if (shape == "media") {
    GenerateMedia(n, root, counts);
  } else if (shape == "flat") {
    GenerateFlat(n, root);
  } else {
    GenerateChain(n, std::move(root));
  }
  std::printf("%s %ld: %ld directories, %ld files, %ld symlinks, %ld entries\n",
              std::string(shape).c_str(), n, counts.dirs, counts.files, counts.symlinks,
              counts.Entries());
  return 0;
}
