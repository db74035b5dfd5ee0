# Writes the page's service worker: PAGE_DIR/sw.js from TEMPLATE, keeping
# FILES (names in PAGE_DIR), its cache named after a hash of all of them.
cmake_minimum_required(VERSION 3.20)
set(listed "")
set(hashes "")
string(REPLACE "|" ";" FILES "${FILES}")
foreach(f IN LISTS FILES)
  file(SHA256 ${PAGE_DIR}/${f} h)
  string(APPEND hashes "${f} ${h}\n")
  string(APPEND listed "  '${f}',\n")
endforeach()
string(SHA256 version "${hashes}")
string(SUBSTRING ${version} 0 16 version)
file(READ ${TEMPLATE} worker)
string(REPLACE "@VERSION@" ${version} worker "${worker}")
string(REPLACE "@FILES@" "${listed}" worker "${worker}")
file(WRITE ${PAGE_DIR}/sw.js "${worker}")

# Beside each file a compressed copy, for static hosts that serve one in
# place of the file to a browser that takes it (gzip always; Brotli where the
# tool is installed). Made anew with the files, never older than they are.
find_program(BROTLI brotli)
foreach(f IN LISTS FILES ITEMS sw.js)
  if(f STREQUAL "./" OR f MATCHES "\\.png$")
    continue()
  endif()
  execute_process(COMMAND gzip -9 -n -k -f ${PAGE_DIR}/${f} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${f}: ${failed}")
  endif()
  if(BROTLI)
    execute_process(COMMAND ${BROTLI} -q 11 -f -o ${PAGE_DIR}/${f}.br ${PAGE_DIR}/${f}
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "brotli ${f}: ${failed}")
    endif()
  endif()
endforeach()
