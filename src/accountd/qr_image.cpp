// QR modules from libqrencode, drawn with cairo into a PNG kept in memory.
#include "accountd/qr_image.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <qrencode.h>

#include <memory>

namespace vornitel::accountd {
namespace {

// Twice the 180 px the page shows, so the modules stay sharp on a high-density screen.
constexpr int SIDE = 360;
constexpr int QR_AREA = 280; // the top part; the code goes in the band under it
// The blank margin on each side of the symbol, which scanners need to find it. It counts towards
// the module size in draw_qr and the size test in sign_in_png.
constexpr int QUIET_MODULES = 4;

// Cairo hands over the PNG in several chunks; closure is the string that sign_in_png passed in,
// and each chunk goes on its end.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void draw_qr(cairo_t* cr, const QRcode& qr) {
  // For a 21-module symbol this gives 29 modules with the margins, 280 / 29 = 9 px per module and
  // a symbol 189 px wide, placed at x = (360 - 189) / 2 = 85 and y = 45 + 6 = 51.
  const int modules = qr.width + 2 * QUIET_MODULES;
  // Whole pixels per module: a scanner copes badly with modules of uneven width.
  const int scale = std::max(1, QR_AREA / modules);
  const int offset_x = (SIDE - qr.width * scale) / 2;
  const int offset_y = (QR_AREA - qr.width * scale) / 2 + 6;
  cairo_set_source_rgb(cr, 0, 0, 0);
  for (int y = 0; y < qr.width; ++y) {
    for (int x = 0; x < qr.width; ++x) {
      // In libqrencode's byte per module only the lowest bit is the colour (1 is black); the other
      // bits tell the module's role.
      if (qr.data[y * qr.width + x] & 1) {
        cairo_rectangle(cr, offset_x + x * scale, offset_y + y * scale, scale, scale);
      }
    }
  }
  cairo_fill(cr);
}

void draw_code(cairo_t* cr, const std::string& code, double centre_y, double size) {
  cairo_select_font_face(cr, "monospace", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, code.c_str(), &ext);
  cairo_set_source_rgb(cr, 0.07, 0.45, 0.24);
  // The bearings lead from the text origin to the corner of the inked box, so subtracting them
  // centres the visible digits, not their advance box.
  cairo_move_to(cr, (SIDE - ext.width) / 2 - ext.x_bearing,
                centre_y - ext.height / 2 - ext.y_bearing);
  cairo_show_text(cr, code.c_str());
}

} // namespace

std::string sign_in_png(const std::string& follow_url, const std::string& code) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(nullptr, &QRcode_free);
  if (!follow_url.empty()) {
    qr.reset(QRcode_encodeString8bit(follow_url.c_str(), 0, QR_ECLEVEL_M));
    // A wider symbol would still get 1 px per module in draw_qr and run out of its area.
    if (!qr || qr->width + 2 * QUIET_MODULES > QR_AREA) {
      return {};
    }
  }
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, SIDE, SIDE), &cairo_surface_destroy);
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()),
                                                        &cairo_destroy);
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());
  // Hard edges for the modules; smoothing comes back on only for the digits.
  cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_NONE);
  if (qr) {
    draw_qr(cr.get(), *qr);
    cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_DEFAULT);
    draw_code(cr.get(), code, QR_AREA + (SIDE - QR_AREA) / 2.0, 52);
  } else {
    cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_DEFAULT);
    draw_code(cr.get(), code, SIDE / 2.0, 84);
  }
  // A cairo context keeps its first error, so this one test covers all the drawing above.
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
    return {};
  }
  cairo_surface_flush(surface.get());
  std::string png;
  if (cairo_surface_write_to_png_stream(surface.get(), append_png, &png) != CAIRO_STATUS_SUCCESS) {
    return {};
  }
  return png;
}

void release_drawing_caches() {
  cairo_debug_reset_static_data();
  FcFini();
}

} // namespace vornitel::accountd
