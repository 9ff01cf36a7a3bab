# Seed folders per fuzz target, from the conformance data and from seeds/TARGET beside this file
# (small files no suite has: for the module, JPEG XL encoded with libjxl, lossless, lossy and
# with an ICC profile; AVIF samples with colr boxes for the primary item and its alpha plane put
# in; a HEIF box tree with no picture); sourced by run-all and scripts/fuzz.
# Usage: fuzz_seed_dirs TARGET TESTDATA  (prints the folders that exist, one per line)
# Targets whose inputs no file format gives have their seeds written here, into the cache.

# printf escapes of N's little-endian bytes: le 4 N (32 bits), le 8 N, le 2 N, le 1 N.
le() {
  local bytes=$1 n=$2 i out=
  for ((i = 0; i < bytes; i++)); do out+=$(printf '\\x%02x' $(((n >> (8 * i)) & 255))); done
  printf '%s' "$out"
}

# The fuzz_helper_answer preamble (flags, descriptor's byte, memfd size delta, cut; see the
# target), then an answer head: status width height reason-size profile-size kind stated
# chromaticities? alpha image-type gamma(64-bit pattern) chromaticity(64-bit pattern), 112 bytes.
helper_pre() { printf '%s' "$(le 1 "$1")$(le 1 "$2")$(le 4 "$3")$(le 2 "$4")"; }
helper_head() {
  local out i
  out=$(le 4 "$1")$(le 4 "$2")$(le 4 "$3")$(le 4 "$4")$(le 4 "$5")$(le 1 "$6")$(le 1 "$7")$(le 1 "$8")$(le 1 "$9")
  out+=$(le 1 "${13:-1}")$(le 1 "${14:-13}")$(le 1 0)$(le 1 1)$(le 4 "${10}")$(le 4 0)$(le 4 0)$(le 8 "${11}")
  for ((i = 0; i < 8; i++)); do out+=$(le 8 "${12}"); done
  printf '%s' "$out"
}

# Valid answers and requests, and the garbled ones a broken helper has been seen to give.
helper_answer_seeds() {
  local dir=$1 g22=0x400199999999999A half=0x3FE0000000000000
  mkdir -p "$dir"
  seed() { printf "$2" >"$dir/$1"; }
  seed picture "$(helper_pre 1 0 0 0)$(helper_head 0 2 1 0 0 0 0 0 0 0 0 0)"
  seed picture-with-profile "$(helper_pre 1 0 0 0)$(helper_head 0 3 2 0 4 1 1 0 1 1 0 0)abcd"
  seed picture-with-gamma "$(helper_pre 1 0 0 0)$(helper_head 0 2 2 0 0 3 1 1 1 2 $g22 $half)"
  seed picture-with-code-points "$(helper_pre 1 0 0 0)$(helper_head 0 1 1 0 0 2 1 0 0 0 0 0 9 16)"
  seed pixels-with-the-reason "$(helper_pre 1 112 0 0)$(helper_head 0 2 1 3 0 0 0 0 0 0 0 0)abc"
  seed failure "$(helper_pre 0 0 0 0)$(helper_head 1 0 0 11 0 0 0 0 0 0 0 0)broken file"
  seed out-of-memory "$(helper_pre 0 0 0 0)$(helper_head 3 0 0 0 0 0 0 0 0 0 0 0)"
  seed memfd-short "$(helper_pre 1 0 -1 0)$(helper_head 0 64 64 0 0 0 0 0 0 0 0 0)"
  seed memfd-sealed "$(helper_pre 3 0 0 0)$(helper_head 0 2 1 0 0 0 0 0 0 0 0 0)"
  seed memfd-unsealable "$(helper_pre 5 0 0 0)$(helper_head 0 2 1 0 0 0 0 0 0 0 0 0)"
  seed memfd-write-sealed "$(helper_pre 9 0 0 0)$(helper_head 0 2 1 0 0 0 0 0 0 0 0 0)"
  seed two-descriptors "$(helper_pre 17 0 0 0)$(helper_head 0 2 1 0 0 0 0 0 0 0 0 0)"
  seed picture-in-the-offered-memfd "$(helper_pre 17 0 0 0)$(helper_head 0 64 64 0 0 0 0 0 0 0 0 0)"
  seed offered-memfd-far-too-big "$(helper_pre 17 0 60000 0)$(helper_head 0 64 64 0 0 0 0 0 0 0 0 0)"
  seed offered-memfd-unsealed "$(helper_pre 21 0 0 0)$(helper_head 0 64 64 0 0 0 0 0 0 0 0 0)"
  seed pipe-for-pixels "$(helper_pre 33 0 0 0)$(helper_head 0 2 1 0 0 0 0 0 0 0 0 0)"
  seed short-write "$(helper_pre 65 0 0 50)$(helper_head 0 2 1 0 0 0 0 0 0 0 0 0)"
  seed beyond-the-limit "$(helper_pre 1 0 0 0)$(helper_head 0 16384 32769 0 0 0 0 0 0 0 0 0)"
  seed pixels-without-a-memfd "$(helper_pre 0 0 0 0)$(helper_head 0 2 1 0 0 0 0 0 0 0 0 0)"
  seed huge-reason "$(helper_pre 0 0 0 0)$(helper_head 1 0 0 $((1 << 30)) 0 0 0 0 0 0 0 0)"
  seed huge-profile "$(helper_pre 0 0 0 0)$(helper_head 1 0 0 0 -1 0 0 0 0 0 0 0)"
  seed negative-size "$(helper_pre 1 0 0 0)$(helper_head 0 -2 1 0 0 0 0 0 0 0 0 0)"
  seed reason-never-comes "$(helper_pre 0 0 0 0)$(helper_head 1 0 0 100 0 0 0 0 0 0 0 0)"
  seed unknown-colour-kind "$(helper_pre 1 0 0 0)$(helper_head 0 2 1 0 0 9 0 0 0 0 0 0)"
  seed half-a-header "$(helper_pre 0 0 0 0)\\x01\\x02\\x03"
  # The helper's side: a request head (size, test hook's byte count, unused) and its file.
  seed request "$(helper_pre 129 0 0 0)$(le 8 100)$(le 4 0)$(le 4 0)"
  seed request-lying-size "$(helper_pre 129 0 -1 0)$(le 8 5000)$(le 4 0)$(le 4 0)"
  seed request-huge-size "$(helper_pre 129 0 0 0)$(le 8 -1)$(le 4 0)$(le 4 0)"
  seed request-garbage "$(helper_pre 128 0 0 0)$(le 8 0)$(le 4 4)$(le 4 0)abcd"
  seed request-offering-pixels "$(helper_pre 145 0 0 0)$(le 8 100)$(le 4 0)$(le 4 0)"
  seed request-huge-garbage "$(helper_pre 128 0 0 0)$(le 8 0)$(le 4 -1)$(le 4 0)"
}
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
    fuzz_helper_answer)
      dir=${XDG_CACHE_HOME:-$HOME/.cache}/tessary-fuzz-seeds/$target
      helper_answer_seeds "$dir" && printf '%s\n' "$dir"
      dirs=() ;;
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
