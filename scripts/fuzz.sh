#!/usr/bin/env bash
# Builds the JSON and image decoding fuzz targets with libFuzzer and the address and undefined-behaviour
# sanitizers, and runs each for a bounded time; any crash, hang or sanitizer report fails.
# TANDREL_FUZZ_SECONDS sets the time per target (default 60), TANDREL_FUZZ_RSS_MB the memory
# a target may hold (default 2048).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TANDREL_BUILD_DIR:-$root/build}/fuzz
seconds=${TANDREL_FUZZ_SECONDS:-60}
rss_mb=${TANDREL_FUZZ_RSS_MB:-2048}
mkdir -p "$build"
rm -f "$build/compile.log" "$build"/*_fuzz

cxx=$(command -v clang++-16 || true)
if [ -z "$cxx" ]; then
  echo "fuzz: clang++-16 is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# Clang 16 implements what libstdc++ 12's <expected> needs but still reports an older
# concepts level, which hides std::expected; announcing the level it does support shows it.
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -U__cpp_concepts -D__cpp_concepts=202002L
  -I"$root/zv-base/src" -I"$root/zv-sync/src" -I"$root/zv-discovery/src")
sources=("$root"/zv-base/src/json/*.cpp "$root/zv-base/src/unicode/text.cpp"
  "$root"/zv-base/src/posix/{regular_file,tree_walk}.cpp "$root/zv-base/src/encoding/hex_lower.cpp"
  "$root"/zv-base/src/rt/{clock,wait_list}.cpp
  "$root/zv-sync/src/digest/sha256.cpp"
  "$root"/zv-discovery/src/zv_discovery/{frontmatter,mcp,json_file,digest,file_digests}.cpp)

objects=()
for src in "${sources[@]}"; do
  obj="$build/$(basename "${src%.cpp}").o"
  "$cxx" "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" -c "$src" -o "$obj" \
    2>>"$build/compile.log" &
  objects+=("$obj")
done
wait

targets=(json_parse_fuzz json_record_fuzz frontmatter_fuzz mcp_config_fuzz)
for t in "${targets[@]}"; do
  "$cxx" "${flags[@]}" "$root/fuzz/$t.cpp" "${objects[@]}" -lfmt -lcrypto -o "$build/$t" \
    2>>"$build/compile.log" &
done
# The image decoders with the system's codec libraries.
"$cxx" "${flags[@]}" -I"$root/zv-local-run/src" "$root/fuzz/image_decode_fuzz.cpp" \
  "$root/zv-local-run/src/local_exec/fileops/image_codecs.cpp" \
  "$root/zv-local-run/src/local_exec/fileops/decode_budget.cpp" \
  "$root/zv-local-run/src/local_exec/fileops/webp_lossless.cpp" \
  -lpng -ljpeg -lgif -lwebp -lz -o "$build/image_decode_fuzz" 2>>"$build/compile.log" &
wait
targets+=(image_decode_fuzz)
for t in "${targets[@]}"; do
  if [ ! -x "$build/$t" ]; then
    echo "fuzz: building $t failed:" >&2
    head -n 60 "$build/compile.log" >&2
    exit 1
  fi
done

# The targets run at once; each gets a fresh working corpus, seeded from the checked-in ones
# of its input.
pids=()
for t in "${targets[@]}"; do
  work="$build/$t.corpus"
  rm -rf "$work" && mkdir -p "$work" "$build/$t.artifacts"
  case $t in
    image_*) dict=image.dict seeds=("$root/fuzz/corpus/image") ;;
    frontmatter_*) dict=frontmatter.dict seeds=("$root/fuzz/corpus/frontmatter") ;;
    mcp_*) dict=json.dict seeds=("$root/fuzz/corpus/mcp_config" "$root/fuzz/corpus/json") ;;
    *) dict=json.dict seeds=("$root/fuzz/corpus/json") ;;
  esac
  "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb="$rss_mb" -max_len=16384 \
    -dict="$root/fuzz/$dict" -artifact_prefix="$build/$t.artifacts/" -print_final_stats=1 \
    "$work" "${seeds[@]}" >"$build/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz: $t ran ${seconds}s: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/$t.log" || true)"
  else
    echo "fuzz: $t FAILED; log and reproducer in $build" >&2
    tail -n 40 "$build/$t.log" >&2
    status=1
  fi
done
exit $status
