#include "drawing/triangle.hpp"

#include "penwalker/penwalker.hpp"

namespace drawing {

void drawTriangle(raster::Canvas& canvas) {
  auto t = penwalker::NewPenwalker(canvas, {250, 250});
  t.Forward(100);
  t.Right(1.5707963267948966);  // the double nearest pi/2
  t.Forward(100);
  t.Right(2.356194490192345);    // the double nearest 3pi/4
  t.Forward(141.4213562373095);  // the double nearest 100 sqrt(2): 141 steps
}

raster::Canvas triangleCanvas() {
  raster::Canvas canvas(kTriangleWidth, kTriangleHeight);
  drawTriangle(canvas);
  return canvas;
}

}  // namespace drawing
