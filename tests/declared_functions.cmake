# Sets declared to the sorted names of the functions the host header declares.
file(READ ${HEADER} header)
string(REGEX MATCHALL "WSBRIDGE_CALL (Ws[A-Za-z]+)\\(" prototypes "${header}")
set(declared "")
foreach(p IN LISTS prototypes)
  string(REGEX REPLACE "WSBRIDGE_CALL (Ws[A-Za-z]+)\\(" "\\1" name "${p}")
  list(APPEND declared ${name})
endforeach()
list(SORT declared)
