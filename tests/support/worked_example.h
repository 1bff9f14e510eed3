// What vorn writes for the worked example: a media directory holding a
// hidden .cache, Movie (film.mkv, film.srt), Movie.extras (clip.mkv), a
// symbolic link latest and notes.txt, walked as "media" below its parent.
// Written out by hand once, for the in-process and the end-to-end tests.
#pragma once

namespace vorn::testing {

/// Default run: styled, not verbose.
inline constexpr char kWorkedStyled[] =
    "\x1b[2mSkipping hidden \x1b[9mmedia/.cache\x1b[29m\x1b[22m\n"
    "  Found media file \x1b[4mfilm.mkv\x1b[24m\n"
    "  Found media file \x1b[4mfilm.srt\x1b[24m\n"
    "  Found media file \x1b[4mclip.mkv\x1b[24m\n"
    "\x1b[2mSkipping symlink \x1b[9mmedia/latest\x1b[29m\x1b[22m\n"
    "  Found media file \x1b[4mnotes.txt\x1b[24m\n";

/// Styled and verbose.
inline constexpr char kWorkedStyledVerbose[] =
    "media\n"
    "  New media context\n"
    "\x1b[2mSkipping hidden \x1b[9mmedia/.cache\x1b[29m\x1b[22m\n"
    "media/Movie\n"
    "media/Movie/film.mkv\n"
    "  Found media file \x1b[4mfilm.mkv\x1b[24m\n"
    "media/Movie/film.srt\n"
    "  Found media file \x1b[4mfilm.srt\x1b[24m\n"
    "media/Movie.extras\n"
    "media/Movie.extras/clip.mkv\n"
    "  Found media file \x1b[4mclip.mkv\x1b[24m\n"
    "media/latest\n"
    "\x1b[2mSkipping symlink \x1b[9mmedia/latest\x1b[29m\x1b[22m\n"
    "media/notes.txt\n"
    "  Found media file \x1b[4mnotes.txt\x1b[24m\n";

/// Unstyled, not verbose.
inline constexpr char kWorkedPlain[] =
    "Skipping hidden media/.cache\n"
    "  Found media file film.mkv\n"
    "  Found media file film.srt\n"
    "  Found media file clip.mkv\n"
    "Skipping symlink media/latest\n"
    "  Found media file notes.txt\n";

/// Unstyled and verbose.
inline constexpr char kWorkedPlainVerbose[] =
    "media\n"
    "  New media context\n"
    "Skipping hidden media/.cache\n"
    "media/Movie\n"
    "media/Movie/film.mkv\n"
    "  Found media file film.mkv\n"
    "media/Movie/film.srt\n"
    "  Found media file film.srt\n"
    "media/Movie.extras\n"
    "media/Movie.extras/clip.mkv\n"
    "  Found media file clip.mkv\n"
    "media/latest\n"
    "Skipping symlink media/latest\n"
    "media/notes.txt\n"
    "  Found media file notes.txt\n";

/// Unstyled and verbose, walked as "." from inside the media directory:
/// bare names, and a context at every top-level entry but Movie.extras.
inline constexpr char kWorkedFromDotVerbose[] =
    ".\n"
    "  New media context\n"
    "Skipping hidden .cache\n"
    "Movie\n"
    "  New media context\n"
    "Movie/film.mkv\n"
    "  Found media file film.mkv\n"
    "Movie/film.srt\n"
    "  Found media file film.srt\n"
    "Movie.extras\n"
    "Movie.extras/clip.mkv\n"
    "  Found media file clip.mkv\n"
    "latest\n"
    "  New media context\n"
    "Skipping symlink latest\n"
    "notes.txt\n"
    "  New media context\n"
    "  Found media file notes.txt\n";

}  // namespace vorn::testing
