# wsbridge_write_checksums(ROOT): writes ROOT/SHA256SUMS over every other file below ROOT, in the
# format `sha256sum -c` reads ("<hash>  <path>"), sorted by path.
function(wsbridge_write_checksums root)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
  list(REMOVE_ITEM files SHA256SUMS)
  list(SORT files)
  set(lines "")
  foreach(file IN LISTS files)
    file(SHA256 "${root}/${file}" hash)
    string(APPEND lines "${hash}  ${file}\n")
  endforeach()
  file(WRITE "${root}/SHA256SUMS" "${lines}")
endfunction()
