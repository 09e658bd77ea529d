#!/usr/bin/env bash
# Checks the kernel objects for code compiled with an instruction set the CPU
# may lack leaking into the scalar path:
#  - an object compiled for one vector level (*_sse2, *_avx2, *_avx512, *_neon)
#    defines no global symbol but its own strong forms (names with _SSE2,
#    _AVX2, _AVX512, _NEON); a weak or COMDAT helper there could be the copy
#    the linker keeps for every caller;
#  - no other object uses a symbol such an object defines, except the family
#    dispatch files (*_dsp.cc), which take the forms' addresses.
#
#   check-simd-symbols.sh NM OBJECT...
set -euo pipefail
nm=$1; shift
(( $# > 0 )) || { echo "check-simd-symbols: no objects given" >&2; exit 2; }

level_of() {
  case "$1" in
    *_sse2.cc.o|*_sse2.cc.obj) echo SSE2 ;;
    *_avx2.cc.o|*_avx2.cc.obj) echo AVX2 ;;
    *_avx512.cc.o|*_avx512.cc.obj) echo AVX512 ;;
    *_neon.cc.o|*_neon.cc.obj) echo NEON ;;
    *) echo "" ;;
  esac
}

fail=0
declare -A defined_in  # symbol -> object of a vector level
vector_objects=0
for o in "$@"; do
  level=$(level_of "$o")
  [[ -n "$level" ]] || continue
  vector_objects=$((vector_objects + 1))
  while read -r name type _; do
    [[ -n "$name" ]] || continue
    # The unwinder's pointer to the C++ personality routine (data, the same
    # in every object; sanitizer builds emit unwind tables everywhere).
    [[ "$name" == DW.ref.__gxx_personality_v0 ]] && continue
    if [[ "$type" != T || "$name" != *"_$level"* ]]; then
      echo "check-simd-symbols: $(basename "$o") ($level) defines $type $name" \
           "($(echo "$name" | c++filt)); give it internal linkage" >&2
      fail=1
    fi
    defined_in[$name]=$o
  done < <("$nm" -g --defined-only --format=posix "$o")
done

for o in "$@"; do
  level=$(level_of "$o")
  while read -r name _; do
    [[ -n "$name" && -n "${defined_in[$name]:-}" ]] || continue
    [[ "${defined_in[$name]}" == "$o" ]] && continue
    if [[ -n "$level" || "$o" != *_dsp.cc.o* ]]; then
      echo "check-simd-symbols: $(basename "$o") uses $(echo "$name" | c++filt)," \
           "defined in $(basename "${defined_in[$name]}")" >&2
      fail=1
    fi
  done < <("$nm" -g -u --format=posix "$o")
done

(( fail == 0 )) || exit 1
echo "check-simd-symbols: $# objects, $vector_objects for vector levels:" \
     "${#defined_in[@]} forms, each used only by the dispatch"
