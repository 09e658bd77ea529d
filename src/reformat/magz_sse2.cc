// SSE2 form of the row blend in 64ths (body in magz_tpl.h): the vector is the
// 8-pixel tile of magz_x86_tile.h, as are its transposed tiles.
#include "reformat/magz_x86_tile.h"

namespace tarvelin::magz {
namespace {

using Vec = Tile;
using Weights = TileWeights;
constexpr int32_t kLanes = 8;
constexpr int32_t kTileWidth = 8;

inline Vec Load(const int16_t* p) { return LoadTile(p); }
inline void Store(int16_t* p, Vec v) { StoreTile(p, v); }
inline Weights MakeWeights(int32_t w) { return MakeTileWeights(w); }
template <bool kInRange>
inline Vec Blend(Vec a, Vec b, Weights weights) {
  return BlendTile<kInRange>(a, b, weights);
}

}  // namespace
}  // namespace tarvelin::magz

#define TARVELIN_FORM(name) name##_SSE2
#include "reformat/magz_tpl.h"
#undef TARVELIN_FORM
