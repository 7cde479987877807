# Build set-up shared by scripts/test, scripts/demo and scripts/fuzz; sourced, not run.
#
#   hv_configure DIR [cmake arguments...]   configures DIR (Ninja when installed, the mold linker
#                                           when installed); a DIR made by another generator is
#                                           made again
#   hv_build DIR [target...]                builds those targets of DIR (all without any) on
#                                           HV_JOBS jobs (default: the number of processors)
#
# The caller is in the source tree's root.

hv_generator=()
command -v ninja >/dev/null 2>&1 && hv_generator=(-G Ninja)

# mold links the many test executables several times faster than ld.
hv_linker=()
if command -v mold >/dev/null 2>&1; then
  hv_linker=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=mold -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=mold)
fi

hv_configure() {  # dir, cmake arguments...
  local dir=$1; shift
  if [ -f "$dir/CMakeCache.txt" ] &&
     ! grep -q "CMAKE_GENERATOR:INTERNAL=${hv_generator[1]:-Unix Makefiles}" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake -S . -B "$dir" "${hv_generator[@]}" "${hv_linker[@]}" "$@" >/dev/null
}

hv_build() {  # dir, targets...
  local dir=$1; shift
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  cmake --build "$dir" -j "${HV_JOBS:-$(nproc)}" "${targets[@]}"
}
