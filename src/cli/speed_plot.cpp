/*
 * Draws a chart of transfer speed against sector number in memory and saves it as a PNG.
 * WriteSpeedPlot picks the scales, then paints onto a TCanvas in layers, where later ones cover
 * earlier ones: slow ranges, grid, unreadable ranges, speed curve, axes and labels. Only then does
 * it open the file and let EncodePng pass the canvas to libpng row by row. A failure to open,
 * encode or close returns false with the reason in Why.
 */
#include "speed_plot.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vrlb {

namespace {

constexpr int kWidth = 800, kHeight = 300;
// The margins hold the axis labels and leave a plot area of 724 by 250 pixels.
constexpr int kLeft = 60, kRight = 16, kTop = 16, kBottom = 34;

struct TRgb {
  uint8_t R, G, B;
};

constexpr TRgb kBackground{255, 255, 255}, kGrid{225, 225, 225}, kAxis{80, 80, 80}, kCurve{30, 90, 200},
    kSlow{255, 225, 170}, kBad{215, 30, 30};

// Pixels are stored as three bytes each, row after row from the top, which is the layout EncodePng
// hands to libpng.
class TCanvas {
 public:
  TCanvas() : FPixels(size_t{kWidth} * kHeight * 3) {
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) Set(x, y, kBackground);
  }
  // Points outside the canvas are dropped, so the drawing methods built on this need no clipping
  // of their own.
  void Set(int x, int y, TRgb c) {
    if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return;
    uint8_t* p = &FPixels[(size_t{static_cast<size_t>(y)} * kWidth + static_cast<size_t>(x)) * 3];
    p[0] = c.R;
    p[1] = c.G;
    p[2] = c.B;
  }
  // Both corners are included and may come in either order.
  void Fill(int x0, int y0, int x1, int y1, TRgb c) {
    for (int y = std::min(y0, y1); y <= std::max(y0, y1); ++y)
      for (int x = std::min(x0, x1); x <= std::max(x0, x1); ++x) Set(x, y, c);
  }
  // A line two pixels wide.
  void Line(int x0, int y0, int x1, int y1, TRgb c) {
    // Stepping along the longer axis leaves no gaps, and the minimum of 1 avoids dividing by zero
    // when both ends coincide.
    const int steps = std::max({std::abs(x1 - x0), std::abs(y1 - y0), 1});
    for (int i = 0; i <= steps; ++i) {
      const int x = x0 + (x1 - x0) * i / steps, y = y0 + (y1 - y0) * i / steps;
      Set(x, y, c);
      Set(x, y + 1, c);
    }
  }
  // Digits, "k", "B", "/", "s" and space in a 3x5 font, scaled by 2.
  void Text(int x, int y, const std::string& t, TRgb c) {
    // Each glyph lists its 15 cells row by row, three to a row, with '1' for ink. Cell 7 is column
    // 1 of row 2, so it fills the 2x2 block starting at x + 2, y + 4.
    static const char* const kGlyphs[] = {
        "111101101101111", "010110010010111", "111001111100111", "111001111001111", "101101111001001",
        "111100111001111", "111100111101111", "111001001010010", "111101111101111", "111101111001111",
    };
    for (char ch : t) {
      const char* g = nullptr;
      if (ch >= '0' && ch <= '9') g = kGlyphs[ch - '0'];
      else if (ch == 'k') g = "100101110101101";
      else if (ch == 'B') g = "110101110101110";
      else if (ch == '/') g = "001001010100100";
      else if (ch == 's') g = "000011010001110";
      if (g != nullptr)
        for (int i = 0; i < 15; ++i)
          if (g[i] == '1') Fill(x + (i % 3) * 2, y + (i / 3) * 2, x + (i % 3) * 2 + 1, y + (i / 3) * 2 + 1, c);
      // Six pixels of glyph and two of gap. A character without a glyph, such as a space, just
      // advances.
      x += 8;
    }
  }
  const uint8_t* Row(int y) const { return &FPixels[size_t{static_cast<size_t>(y)} * kWidth * 3]; }

 private:
  std::vector<uint8_t> FPixels;
};

// libpng reports a failure by a longjmp to the setjmp below. Only the row
// counter changes after it, and the failure path does not read it; the file
// stays with the caller, so no value it needs can be clobbered by the jump.
bool EncodePng(std::FILE* f, const TCanvas& c) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  // setjmp returns 0 on the first pass and nonzero when libpng jumps back, so a failed allocation
  // and a later write error share this cleanup.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < kHeight; ++y) png_write_row(png, c.Row(y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool WriteSpeedPlot(const std::string& Path, uint32_t From, uint32_t To, const std::vector<TSpeedSample>& Samples,
                    const TSectorRanges& Unreadable, const TSectorRanges& Slow, std::string& Why) {
  TCanvas c;
  const int plotW = kWidth - kLeft - kRight, plotH = kHeight - kTop - kBottom;
  double top = 0;
  for (const TSpeedSample& s : Samples) top = std::max(top, s.KBps);
  // The scale ends at a round number above the fastest sample.
  const double magnitude = std::pow(10.0, std::floor(std::log10(std::max(top, 1.0))));
  // Ten percent of headroom, rounded up to a multiple of the magnitude: a top of 1200 gives 1320,
  // then 2000. With no samples the scale becomes 2, never zero.
  const double scale = std::ceil(std::max(top, 1.0) * 1.1 / magnitude) * magnitude;
  // To is inclusive, hence the + 1. Converting to double first keeps the unsigned subtraction from
  // wrapping.
  const double span = std::max<double>(1.0, static_cast<double>(To) - From + 1);
  const auto xOf = [&](double sector) { return kLeft + static_cast<int>((sector - From) / span * plotW); };
  // Rows count downward, so speed 0 lands on the bottom edge and the full scale on kTop.
  const auto yOf = [&](double kbps) { return kTop + plotH - static_cast<int>(kbps / scale * plotH); };
  // A range includes its last sector b, so the band runs to just before the pixel where b + 1
  // starts, and is at least one pixel wide.
  for (const auto& [a, b] : Slow) c.Fill(xOf(a), kTop, std::max(xOf(a), xOf(b + 1.0) - 1), kTop + plotH, kSlow);
  for (int i = 1; i <= 4; ++i) {
    const int y = kTop + plotH - plotH * i / 4;
    c.Fill(kLeft, y, kLeft + plotW, y, kGrid);
  }
  // At least two pixels wide, so a single bad sector still shows when one pixel covers many
  // sectors.
  for (const auto& [a, b] : Unreadable)
    c.Fill(xOf(a), kTop, std::max(xOf(a) + 1, xOf(b + 1.0) - 1), kTop + plotH, kBad);
  // A negative px means there is no previous point yet; the first sample only sets the start of
  // the curve.
  int px = -1, py = -1;
  for (const TSpeedSample& s : Samples) {
    // A sample is plotted at the middle of the sectors it covers.
    const int x = xOf(s.First + s.Sectors / 2.0), y = yOf(s.KBps);
    if (px >= 0) c.Line(px, py, x, y, kCurve);
    px = x;
    py = y;
  }
  c.Fill(kLeft - 1, kTop, kLeft, kTop + plotH, kAxis);
  c.Fill(kLeft, kTop + plotH, kLeft + plotW, kTop + plotH + 1, kAxis);
  char label[32];
  std::snprintf(label, sizeof label, "%.0f", scale);
  c.Text(4, kTop, label, kAxis);
  c.Text(4, kTop + 14, "kB/s", kAxis);
  std::snprintf(label, sizeof label, "%.0f", scale / 2);
  c.Text(4, kTop + plotH / 2 - 4, label, kAxis);
  std::snprintf(label, sizeof label, "%u", From);
  c.Text(kLeft, kTop + plotH + 8, label, kAxis);
  std::snprintf(label, sizeof label, "%u", To);
  // Moved left by 8 pixels per character so that the label ends at the right edge of the plot.
  c.Text(kLeft + plotW - 8 * static_cast<int>(std::strlen(label)), kTop + plotH + 8, label, kAxis);

  std::FILE* f = std::fopen(Path.c_str(), "wb");
  if (f == nullptr) {
    Why = std::strerror(errno);
    return false;
  }
  if (!EncodePng(f, c)) {
    std::fclose(f);
    Why = "the image could not be encoded";
    return false;
  }
  // Closing flushes buffered data, so a write error such as a full disk may only appear here.
  if (std::fclose(f) != 0) {
    Why = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace vrlb
