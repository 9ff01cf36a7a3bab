# Seed folders per fuzz target, from the conformance data and from seeds/TARGET beside this file
# (small files no suite has: for the module, JPEG XL encoded with libjxl, lossless, lossy and
# with an ICC profile; AVIF samples with colr boxes for the primary item and its alpha plane put
# in; a HEIF box tree with no picture); sourced by run-all and scripts/fuzz.
# Usage: fuzz_seed_dirs TARGET TESTDATA  (prints the folders that exist, one per line)
fuzz_seed_dirs() {
  local target=$1 data=$2 dir
  local -a dirs
  case $target in
    fuzz_load_stream) dirs=(bmp png gif ico tga jpeg) ;;
    fuzz_png) dirs=(png/pngsuite png) ;;
    fuzz_png_properties) dirs=(png/pngsuite) ;;
    fuzz_save_round_trip) dirs=(png/pngsuite bmp gif tga ico) ;;
    fuzz_gif) dirs=(gif) ;;
    fuzz_animation) dirs=(gif png/pngsuite) ;;
    fuzz_ico) dirs=(ico) ;;
    fuzz_tga) dirs=(tga) ;;
    fuzz_exif) dirs=(jpeg) ;;
    fuzz_colour) dirs=(jpeg bmp/bmpsuite/q png/pngsuite) ;;
    fuzz_metafile) dirs=(metafile) ;;
    fuzz_module_decode) dirs=(bridge/image-rs/images/tiff/testsuite bridge/image-rs/images/webp/lossless_images
                              bridge/image-rs/images/webp/lossy_images bridge/image-rs/images/webp/extended_images
                              bridge/avif-sample-images png/pngsuite) ;;
    fuzz_module_animation) dirs=(../animation bridge/image-rs/images/webp/extended_images bridge/avif-sample-images) ;;
    *) dirs=() ;;
  esac
  for dir in "${dirs[@]}"; do
    [ -d "$data/$dir" ] && printf '%s\n' "$data/$dir"
  done
  local own
  own=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/seeds/$target
  [ -d "$own" ] && printf '%s\n' "$own"
  return 0
}
