// What vorn writes for the worked example: a media directory holding a
// hidden .cache, Movie (film.mkv, film.srt), Movie.extras (clip.mkv), a
// symbolic link latest and notes.txt, walked as "media" below its parent.
// Written out by hand once, for the in-process and the end-to-end tests.
#pragma once

#include <string>

#include "support/layout.h"
#include "support/messages.h"

namespace vorn::testing {

/// The media directory of the worked example, below itself. The hidden
/// cache holds a file, so that a walk into it would show.
inline const Layout kWorkedTree = {
    ".cache/thumb.jpg",      "Movie/film.mkv",  "Movie/film.srt",
    "Movie.extras/clip.mkv", "latest -> Movie", "notes.txt",
};

/// The run without --verbose, in the look s.
inline std::string WorkedExample(const Shapes& s) {
  return s.Hidden("media/.cache") +   //
         s.Found("film.mkv") +        //
         s.Found("film.srt") +        //
         s.Found("clip.mkv") +        //
         s.Symlink("media/latest") +  //
         s.Found("notes.txt");
}

/// The run with --verbose, in the look s: every walk path is traced, and
/// only one context begins, since every walk path begins with "media".
inline std::string WorkedExampleVerbose(const Shapes& s) {
  return s.Trace("media") + s.NewContext() +                             //
         s.Hidden("media/.cache") +                                      //
         s.Trace("media/Movie") +                                        //
         s.Trace("media/Movie/film.mkv") + s.Found("film.mkv") +         //
         s.Trace("media/Movie/film.srt") + s.Found("film.srt") +         //
         s.Trace("media/Movie.extras") +                                 //
         s.Trace("media/Movie.extras/clip.mkv") + s.Found("clip.mkv") +  //
         s.Trace("media/latest") + s.Symlink("media/latest") +           //
         s.Trace("media/notes.txt") + s.Found("notes.txt");
}

/// Default run: styled, not verbose.
inline const std::string kWorkedStyled = WorkedExample(Styled);
/// Styled and verbose.
inline const std::string kWorkedStyledVerbose = WorkedExampleVerbose(Styled);
/// Unstyled, not verbose.
inline const std::string kWorkedPlain = WorkedExample(Plain);
/// Unstyled and verbose.
inline const std::string kWorkedPlainVerbose = WorkedExampleVerbose(Plain);

/// Unstyled and verbose, walked as "." from inside the media directory:
/// bare names, and a context at every top-level entry but Movie.extras.
inline const std::string kWorkedFromDotVerbose =
    Plain.Trace(".") + Plain.NewContext() +                                 //
    Plain.Hidden(".cache") +                                                //
    Plain.Trace("Movie") + Plain.NewContext() +                             //
    Plain.Trace("Movie/film.mkv") + Plain.Found("film.mkv") +               //
    Plain.Trace("Movie/film.srt") + Plain.Found("film.srt") +               //
    Plain.Trace("Movie.extras") +                                           //
    Plain.Trace("Movie.extras/clip.mkv") + Plain.Found("clip.mkv") +        //
    Plain.Trace("latest") + Plain.NewContext() + Plain.Symlink("latest") +  //
    Plain.Trace("notes.txt") + Plain.NewContext() + Plain.Found("notes.txt");

}  // namespace vorn::testing
