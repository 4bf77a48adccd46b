// The windows' fonts. The designer's are "MS Sans Serif" 8 pt (window) and 9 pt (labels) at
// 96 dpi, that is 11 and 12 pixels. Pixel sizes keep the fixed layouts whatever the screen's
// dpi; the families after the first stand in where that font is missing (Linux has none of it).
#pragma once

#include <QFont>

namespace fetchwell {

inline constexpr int kWindowFontPixels = 11;
inline constexpr int kLabelFontPixels = 12;

inline QFont DesignerFont(int pixels, bool bold = false) {
  QFont font;
  font.setFamilies({"MS Sans Serif", "Microsoft Sans Serif", "Liberation Sans", "Arial",
                    "DejaVu Sans Condensed", "DejaVu Sans"});
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

}  // namespace fetchwell
