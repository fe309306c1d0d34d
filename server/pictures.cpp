#include "server/pictures.hpp"

#include <string>

#include "penwalker/penwalker.hpp"
#include "raster/canvas.hpp"
#include "raster/png.hpp"

namespace {

void sendPng(web::ResponseWriter& w, const raster::Canvas& canvas) {
  std::string png;
  raster::encodePng(canvas, png);
  w.write(png);
}

}  // namespace

void imgPage(web::ResponseWriter& w, web::Request&) {
  raster::Canvas canvas(500, 500);
  auto t = penwalker::NewPenwalker(canvas, {250, 250});
  t.Forward(100);
  t.Right(1.5707963267948966);  // the double nearest pi/2
  t.Forward(100);
  t.Right(2.356194490192345);    // the double nearest 3pi/4
  t.Forward(141.4213562373095);  // the double nearest 100 sqrt(2): 141 steps
  sendPng(w, canvas);
}
