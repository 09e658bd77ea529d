// Pictures that can be read out of context: orientation letters at the four
// edges and a millimetre scale bar, drawn into an 8-bit picture.
//
// Letters name the patient direction an edge lies towards, from the view's
// real geometry (LPS): x+ L / x- R, y+ P / y- A, z+ S / z- I. The right edge
// is the way columns increase (the view's row direction), the bottom the
// way rows increase; an edge of an oblique view gets up to two letters, the
// stronger first, each component at least cos 75 degrees (0.26) of the
// direction ("LA"). Along a curve (the columns of a panoramic view, the rows
// of a straightened one) the edges take the letters of the mean of the
// curve's unit directions, under the same tolerance: each component of that
// mean (length 1 when the curve runs straight, shorter the more it turns)
// of at least 0.26 names a letter, so an arch drawn from the patient's right
// to the left reads R ... L and a closed loop stays blank.
#ifndef TARVELIN_TOOLKIT_ANNOTATE_H_
#define TARVELIN_TOOLKIT_ANNOTATE_H_

#include <optional>
#include <string>
#include <vector>

#include "tarvelin/display.h"
#include "tarvelin/view.h"

namespace tarvelin::toolkit {

struct EdgeLetters {
  std::string left, right, top, bottom;
};

// "L", "PS", ... for a direction in LPS (any length; "" for zero).
std::string DirectionLetters(const Vec3& lps);
// Letters of the mean of `directions` (LPS, each of any non-zero length, taken
// as unit vectors; "" when no component of the mean reaches 0.26).
std::string MeanDirectionLetters(const std::vector<Vec3>& directions);
// The unit steps between consecutive points (LPS), for MeanDirectionLetters.
std::vector<Vec3> StepsAlong(const std::vector<Vec3>& points);
// Letters of a picture whose columns increase along `rowDirection` and rows
// along `columnDirection` (LPS; unset: that pair of edges stays blank).
EdgeLetters LettersFor(const std::optional<Vec3>& rowDirection,
                       const std::optional<Vec3>& columnDirection);
// The letters of a view from its geometry alone (geometry.h; `kind` says
// which edges follow a curve: the column origins of "curved", the row
// origins of "curved-sagittal", "curved-coronal", "stretched" and
// "straightened", the row directions of "straightened"). Hosts that hold a
// view's geometry give its picture the command's letters with this.
EdgeLetters LettersOf(const ViewGeometry& geometry);
// The letters of a request's view on a volume (every kind, slabs included):
// LettersOf its plan's geometry.
EdgeLetters ViewLetters(const Volume& volume, const ViewRequest& request);

// The scale bar's length: the largest of 1, 2, 5 x 10^n mm within a quarter
// of the picture's width (0 when even 1 mm is more than that).
double ScaleBarMm(int32_t widthPixels, double mmPerPixel);
// Draws the letters (white on a black outline) and, for mmPerPixel > 0, the
// scale bar with its length ("20 MM") at the bottom left. Pictures under 48
// pixels on a side are left as they are (no room).
void Annotate(Gray8& picture, const EdgeLetters& letters, double mmPerPixel);
// Writes `text` (upper-cased, white on a black outline) in the top left
// corner, clear of the top edge's letters: at the letters' scale where it
// fits beside them, else smaller, else on the line below them. Pictures under
// 48 pixels on a side are left as they are.
void Caption(Gray8& picture, const std::string& text);

}  // namespace tarvelin::toolkit

#endif  // TARVELIN_TOOLKIT_ANNOTATE_H_
