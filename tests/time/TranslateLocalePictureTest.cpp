/*
 * Pins down how a Windows locale picture becomes a strftime format, with tables of pictures and
 * expected results. Each table goes through expectTranslations(), which calls translated() and
 * reports the picture that failed. The tables cover letter runs, quoted text, plain characters and
 * percent signs.
 */
#include "velmor/lumo/osdep/TranslateLocalePicture.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

using velmor::lumo::osdep::TranslateLocalePicture;

namespace {

std::wstring translated(const wchar_t* picture) {
    const velmor::lumo::String format = TranslateLocalePicture(picture);
    return std::wstring(format.text(), format.length());
}

struct PictureCase {
    const wchar_t* picture;
    const wchar_t* format;
};

// Checks the half-open range [begin, end) and goes on after a mismatch, so one run shows every
// failing picture.
void expectTranslations(const PictureCase* begin, const PictureCase* end) {
    for (const PictureCase* c = begin; c != end; ++c) {
        EXPECT_EQ(std::wstring(c->format), translated(c->picture))
            << "picture: " << testing::PrintToString(std::wstring(c->picture));
    }
}

}  // namespace

TEST(TranslateLocalePicture, CommonPictures) {
    // A single letter gives the # form, which drops the leading zero, and a doubled one the padded
    // form: M becomes %#m, MM becomes %m.
    const PictureCase cases[] = {
        {L"M/d/yyyy", L"%#m/%#d/%Y"},
        {L"h:mm:ss tt", L"%#I:%M:%S %p"},
        {L"dddd, MMMM dd, yyyy", L"%A, %B %d, %Y"},
        {L"HH:mm:ss", L"%H:%M:%S"},
        {L"dd.MM.yy", L"%d.%m.%y"},
        {L"yyyy-MM-dd", L"%Y-%m-%d"},
        {L"ddd d MMM y", L"%a %#d %b %#y"},
        {L"H:m:s", L"%#H:%#M:%#S"},
        {L"hh t", L"%I %p"},
    };
    expectTranslations(std::begin(cases), std::end(cases));
}

TEST(TranslateLocalePicture, RunsWithoutADirectiveShowNothing) {
    // The run vanishes but its separators stay: yyy-MM leaves -%m.
    const PictureCase cases[] = {
        {L"yyy", L""}, {L"yyyyy", L""}, {L"ddddd", L""}, {L"MMMMM", L""}, {L"hhh", L""},
        {L"HHH", L""}, {L"mmm", L""},   {L"sss", L""},   {L"ttt", L""},   {L"yyy-MM", L"-%m"},
    };
    expectTranslations(std::begin(cases), std::end(cases));
}

TEST(TranslateLocalePicture, NeighbouringLettersAreSeparateRuns) {
    // A run ends where the letter or its case changes: MMm is the month MM, then the minute m.
    const PictureCase cases[] = {
        {L"dM", L"%#d%#m"},
        {L"MMm", L"%m%#M"},
        {L"Hh", L"%#H%#I"},
        {L"yyyyMMdd", L"%Y%m%d"},
    };
    expectTranslations(std::begin(cases), std::end(cases));
}

TEST(TranslateLocalePicture, EraIsDropped) {
    const PictureCase cases[] = {
        {L"gg yyyy", L" %Y"},
        {L"g", L""},
        {L"ggg/d", L"/%#d"},
    };
    expectTranslations(std::begin(cases), std::end(cases));
}

TEST(TranslateLocalePicture, QuotedLiterals) {
    // An empty pair of quotes adds nothing, and an open quote runs to the end of the picture.
    const PictureCase cases[] = {
        {L"'at' H", L"at %#H"},
        {L"'dd' dd", L"dd %d"},
        {L"''d", L"%#d"},
        {L"d 'unterminated", L"%#d unterminated"},
        {L"'", L""},
        {L"H'h'mm", L"%#Hh%M"},
    };
    expectTranslations(std::begin(cases), std::end(cases));
}

TEST(TranslateLocalePicture, OtherCharactersAreCopied) {
    // The third picture is split before d because d is a hex digit and would otherwise join the
    // \x6708 escape.
    const PictureCase cases[] = {
        {L"", L""},
        {L"x-z, Q", L"x-z, Q"},
        {L"yyyy\x5E74M\x6708"
         L"d\x65E5",
         L"%Y\x5E74%#m\x6708%#d\x65E5"},
        {L"d. MMMM yyyy '\x0433.'", L"%#d. %B %Y \x0433."},
    };
    expectTranslations(std::begin(cases), std::end(cases));
}

TEST(TranslateLocalePicture, PercentSignsStayLiteral) {
    // A lone % would start a directive in strftime, so it is doubled, inside quotes too.
    const PictureCase cases[] = {
        {L"100%", L"100%%"},
        {L"'%d'", L"%%d"},
        {L"d%", L"%#d%%"},
    };
    expectTranslations(std::begin(cases), std::end(cases));
}

TEST(TranslateLocalePicture, NullIsEmpty) { EXPECT_EQ(std::wstring(), translated(nullptr)); }
