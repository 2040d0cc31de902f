# Writes OUT, a header defining CBTRAIN_SOURCE_HASH: the SHA-256 of the lines
# "<path> <SHA-256 of the file>\n", one per source of the library, its headers
# and the Python extension (paths relative to ROOT, in sorted order).
# python/setup.py computes the same value, so sources give one identifier in
# either build. Run as: cmake -DROOT=<repository> -DOUT=<header> -P <this file>
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/src/* ${ROOT}/include/* ${ROOT}/python/src/*)
list(FILTER files INCLUDE REGEX "\\.(cpp|h|inc)$")
list(SORT files)
set(listing "")
foreach(name ${files})
  file(SHA256 ${ROOT}/${name} digest)
  string(APPEND listing "${name} ${digest}\n")
endforeach()
string(SHA256 hash "${listing}")
file(WRITE ${OUT}.new "#define CBTRAIN_SOURCE_HASH \"${hash}\"\n")
# Unchanged sources leave the header's time alone: nothing recompiles.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.new ${OUT})
file(REMOVE ${OUT}.new)
