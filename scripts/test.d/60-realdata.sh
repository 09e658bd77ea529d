#!/usr/bin/env bash
# Real volumes that none of us made, from Debian packages: a CT head
# (invesalius-examples), MR NIfTI and DICOM files (python3-nibabel,
# python3-pydicom), an anisotropic oblique NIfTI (python3-dipy). The .deb
# files are fetched with apt-get download once into a cache and unpacked with
# dpkg -x; nothing is installed. A package or file that cannot be had fails
# the stage: there is no skip. Public Siemens mosaic fMRI series
# (shared/data/dicom-mosaic beside the checkout, or TARVELIN_MOSAIC_DATA) are
# converted with Debian's dcm2niix and compared volume by volume.
set -euo pipefail
cd "${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
JOBS=${JOBS:-$(nproc)}
RELEASE=${TARVELIN_RELEASE_DIR:-build/release}
WORK=${TARVELIN_REALDATA_WORK:-$PWD/build/realdata}
CACHE=${TARVELIN_DATA_CACHE:-/var/cache/tarvelin-data}
if ! mkdir -p "$CACHE" 2>/dev/null || [[ ! -w $CACHE ]]; then CACHE=$PWD/build/data-cache; fi
mkdir -p "$CACHE/debs" "$CACHE/tree"
rm -rf "$WORK"
mkdir -p "$WORK"
packages=(invesalius-examples python3-nibabel python3-pydicom python3-dipy)

echo "data cache: $CACHE"
updated=0
for p in "${packages[@]}"; do
  if ! compgen -G "$CACHE/debs/${p}_*.deb" >/dev/null; then
    if ! (cd "$CACHE/debs" && apt-get download -q "$p" 2>/dev/null); then
      if ((!updated)); then
        apt-get update -q >/dev/null
        updated=1
      fi
      (cd "$CACHE/debs" && apt-get download -q "$p")
    fi
  fi
  deb=$(ls "$CACHE/debs/${p}"_*.deb | tail -1)
  stamp="$CACHE/tree/.$(basename "$deb").unpacked"
  if [[ ! -e $stamp ]]; then
    dpkg -x "$deb" "$CACHE/tree"
    touch "$stamp"
  fi
done

T=$CACHE/tree
PY=$T/usr/lib/python3/dist-packages
needed=(
  "$T/usr/share/doc/invesalius-examples/examples/Cranium.inv3"
  "$PY/nibabel/tests/data/example4d.nii.gz"
  "$PY/nibabel/tests/data/example_nifti2.nii.gz"
  "$PY/nibabel/nicom/tests/data/0.dcm"
  "$PY/pydicom/data/test_files/CT_small.dcm"
  "$PY/pydicom/data/test_files/MR_small.dcm"
  "$PY/dipy/data/files/aniso_vox.nii.gz"
)
for f in "${needed[@]}"; do
  [[ -f $f ]] || { echo "missing real-data file: $f" >&2; exit 1; }
done

# Cranium.inv3 is a gzip tar: matrix.dat holds int16 little-endian voxels in
# z, y, x order and main.plist the shape and spacing. Rows run from posterior
# to anterior in InVesalius' matrix (the frontal sinus lies at the last rows),
# so the MetaImage written here says so with TransformMatrix: axis j points
# to anterior (0 -1 0).
python3 - "$T/usr/share/doc/invesalius-examples/examples/Cranium.inv3" "$WORK/cranium.mha" <<'PY'
import plistlib, sys, tarfile
src, dst = sys.argv[1], sys.argv[2]
with tarfile.open(src) as t:
    members = {m.name.rsplit('/', 1)[-1]: m for m in t.getmembers()}
    main = plistlib.load(t.extractfile(members['main.plist']))
    matrix = main['matrix']
    assert matrix['dtype'] == 'int16', matrix
    nz, ny, nx = matrix['shape']
    sx, sy, sz = main['spacing']
    data = t.extractfile(members[matrix['filename']]).read()
assert len(data) == nx * ny * nz * 2, (len(data), matrix)
header = (f"ObjectType = Image\nNDims = 3\nDimSize = {nx} {ny} {nz}\nElementType = MET_SHORT\n"
          f"ElementSpacing = {sx} {sy} {sz}\nOffset = 0 0 0\nTransformMatrix = 1 0 0 0 -1 0 0 0 1\n"
          f"ElementByteOrderMSB = False\nElementDataFile = LOCAL\n")
with open(dst, 'wb') as f:
    f.write(header.encode() + data)
print(f"{dst}: {nx}x{ny}x{nz}, spacing {sx} {sy} {sz}, {main.get('modality')}")
PY

if [[ ! -x $RELEASE/toolkit/io/tarvelin_io_realdata_tests || ! -x $RELEASE/cli/tarvelin ]]; then
  cmake -S . -B "$RELEASE" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELIN_WERROR=ON >/dev/null
fi
cmake --build "$RELEASE" -j "$JOBS" --target tarvelin_io_realdata_tests tarvelin_cmd

MOSAIC=${TARVELIN_MOSAIC_DATA:-}
if [[ -z $MOSAIC ]]; then
  for d in ../shared/data/dicom-mosaic ../../shared/data/dicom-mosaic; do
    if [[ -d $d ]]; then MOSAIC=$(cd "$d" && pwd); break; fi
  done
fi
if [[ -z $MOSAIC ]]; then
  # A machine without the shared data folder: two of its series (one of each
  # tile order, both slice orders and both sequences) kept in the tree, with
  # their licence (tests/data/dicom-mosaic-subset.tar.xz).
  MOSAIC=$WORK/dicom-mosaic
  mkdir -p "$MOSAIC"
  tar -C "$MOSAIC" -xJf tests/data/dicom-mosaic-subset.tar.xz
  echo "mosaic series: the subset kept in tests/data (no shared/data/dicom-mosaic here)"
fi
[[ -d $MOSAIC ]] || { echo "no mosaic series (shared/data/dicom-mosaic, TARVELIN_MOSAIC_DATA)" >&2; exit 1; }
command -v dcm2niix >/dev/null || { echo "dcm2niix is missing (scripts/install-deps.sh)" >&2; exit 1; }
# dcm2niix's NIfTI of each series, uncompressed, named after its folder.
for d in "$MOSAIC"/*/; do
  name=$(basename "$d")
  mkdir -p "$WORK/dcm2niix/$name"
  dcm2niix -z n -b n -f "$name" -o "$WORK/dcm2niix/$name" "$d" >"$WORK/dcm2niix/$name.log" 2>&1 ||
    { cat "$WORK/dcm2niix/$name.log" >&2; exit 1; }
  [[ -f $WORK/dcm2niix/$name/$name.nii ]] || { echo "dcm2niix made no $name.nii" >&2; exit 1; }
done

# nibabel's DTI mosaic (a grid that does not divide its image), alone.
mkdir -p "$WORK/nibabel-mosaic" "$WORK/dcm2niix/nibabel-mosaic"
cp "$PY/nibabel/nicom/tests/data/0.dcm" "$WORK/nibabel-mosaic/"
dcm2niix -z n -b n -f mosaic -o "$WORK/dcm2niix/nibabel-mosaic" "$WORK/nibabel-mosaic" \
  >"$WORK/dcm2niix/nibabel-mosaic.log" 2>&1 || { cat "$WORK/dcm2niix/nibabel-mosaic.log" >&2; exit 1; }

TARVELIN_REALDATA=$T TARVELIN_REALDATA_WORK=$WORK TARVELIN_MOSAIC_DATA=$MOSAIC \
  TARVELIN_MOSAIC_NIFTI=$WORK/dcm2niix TARVELIN_NIBABEL_MOSAIC_NIFTI=$WORK/dcm2niix/nibabel-mosaic/mosaic.nii \
  "$RELEASE/toolkit/io/tarvelin_io_realdata_tests"

# Every input through the command as a user would: info, and a montage of
# axial, sagittal, coronal, oblique and curved views; every view kind on the
# CT head.
CLI=$RELEASE/cli/tarvelin
inputs=(
  "cranium:$WORK/cranium.mha:bone"
  "ct-small:$PY/pydicom/data/test_files/CT_small.dcm:soft"
  "mr-small:$PY/pydicom/data/test_files/MR_small.dcm:300,1000"
  "example4d:$PY/nibabel/tests/data/example4d.nii.gz:1200,500"
  "nifti2:$PY/nibabel/tests/data/example_nifti2.nii.gz:800,400"
  "aniso-vox:$PY/dipy/data/files/aniso_vox.nii.gz:2000,800"
  # nibabel's DTI mosaic alone: its folder's largest series is that mosaic twice, 3 mm
  # apart, which is refused (RealData.MultiSeriesDirectoryListsAndSelects)
  "nibabel-mosaic:$PY/nibabel/nicom/tests/data/0.dcm:4000,1500"
)
for entry in "${inputs[@]}"; do
  IFS=: read -r name path window <<<"$entry"
  echo "--- $name"
  "$CLI" info -i "$path"
  # Single slices have no sagittal or coronal extent to show: info only.
  if "$CLI" info -i "$path" | grep -qE '^size: .* x 1 voxels'; then continue; fi
  "$CLI" montage -i "$path" -w "$window" -o "$WORK/$name-montage.png"
  [[ -s $WORK/$name-montage.png ]] || { echo "no montage for $name" >&2; exit 1; }
done
for v in axial sagittal coronal oblique tilted curved curved-sagittal curved-coronal; do
  "$CLI" render -i "$WORK/cranium.mha" -v "$v" -w bone -o "$WORK/cranium-$v.png"
  [[ -s $WORK/cranium-$v.png ]] || { echo "no $v view of the CT head" >&2; exit 1; }
done
# The default window of a real MR series, a 4-D file's volumes as frames, and
# the JSON outputs.
EX4D=$PY/nibabel/tests/data/example4d.nii.gz
"$CLI" info "$EX4D" | grep -q '^window: .*(automatic' || { echo "MR series without its automatic window" >&2; exit 1; }
"$CLI" montage "$EX4D" -o "$WORK/example4d-default-window.png"
rm -rf "$WORK/example4d-time"
"$CLI" cine "$EX4D" -a time -o "$WORK/example4d-time"
[[ -s $WORK/example4d-time/frame_0001.png && ! -e $WORK/example4d-time/frame_0002.png ]] ||
  { echo "cine -a time did not write one frame per volume" >&2; exit 1; }
"$CLI" info "$WORK/cranium.mha" --json | /usr/bin/python3 -c 'import json, sys; d = json.load(sys.stdin); assert d["size"] == [256, 256, 108], d["size"]'
"$CLI" render "$WORK/cranium.mha" -v sagittal -w bone -o "$WORK/cranium-at.png" --geometry "$WORK/cranium-at.json"
/usr/bin/python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert d["view"] == "sagittal" and len(d["origin"]) == 3' "$WORK/cranium-at.json"
# A mosaic fMRI series: its volume count and labels, one frame per volume.
FMRI=$MOSAIC/cmrr_Asc_6  # in the full set and in the subset the tree keeps
"$CLI" info "$FMRI" | grep -q '^volumes: 6 ' || { echo "the mosaic series is not 6 volumes" >&2; exit 1; }
"$CLI" info "$FMRI" --volume 5 | grep -q '^volume 5: ' || { echo "no label for volume 5" >&2; exit 1; }
rm -rf "$WORK/fmri-time"
"$CLI" cine "$FMRI" -a time -o "$WORK/fmri-time"
[[ -s $WORK/fmri-time/frame_0005.png && ! -e $WORK/fmri-time/frame_0006.png ]] ||
  { echo "cine -a time did not write one frame per mosaic volume" >&2; exit 1; }
echo "real data: pictures in $WORK"
