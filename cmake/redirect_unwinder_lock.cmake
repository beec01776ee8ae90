# Makes the DLL's copy of libgcc's unwind-dw2-fde.o (see win32_unwinder.cmake): takes the member out
# of ARCHIVE and renames its three semaphore imports to the slots win32_unwinder_lock.cpp defines.
#   cmake -DAR=... -DOBJCOPY=... -DNM=... -DARCHIVE=libgcc_eh.a -DOUTPUT=unwind-dw2-fde.o -P this
# Fails when the member does not look as expected (another GCC may build its lock differently): a
# renaming that matched nothing would bring the leak back without a word.
set(member unwind-dw2-fde.o)
set(renames
  "__imp__CreateSemaphoreW@16=_WsBridgeUnwinderCreateSemaphoreW"
  "__imp__WaitForSingleObject@8=_WsBridgeUnwinderWaitForSingleObject"
  "__imp__ReleaseSemaphore@12=_WsBridgeUnwinderReleaseSemaphore")

get_filename_component(work "${OUTPUT}" DIRECTORY)
set(work "${work}/extract")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")
execute_process(COMMAND ${AR} x ${ARCHIVE} ${member} WORKING_DIRECTORY ${work} RESULT_VARIABLE failed)
if(failed OR NOT EXISTS "${work}/${member}")
  message(FATAL_ERROR "${ARCHIVE} has no ${member}")
endif()

function(undefined_symbols object out)
  execute_process(COMMAND ${NM} -u ${object} OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "nm failed on ${object}")
  endif()
  set(${out} "${listing}" PARENT_SCOPE)
endfunction()

set(arguments "")
undefined_symbols(${work}/${member} before)
foreach(rename IN LISTS renames)
  string(REGEX REPLACE "=.*" "" import "${rename}")
  string(FIND "${before}" " ${import}\n" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${ARCHIVE}(${member}) does not import ${import}: the unwinder's lock is not "
                        "made as this build expects")
  endif()
  list(APPEND arguments --redefine-sym ${rename})
endforeach()

execute_process(COMMAND ${OBJCOPY} ${arguments} ${work}/${member} ${OUTPUT}.tmp RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "objcopy failed on ${member}")
endif()

undefined_symbols(${OUTPUT}.tmp after)
foreach(rename IN LISTS renames)
  string(REGEX REPLACE "=.*" "" import "${rename}")
  string(REGEX REPLACE ".*=" "" slot "${rename}")
  string(FIND "${after}" " ${import}\n" left)
  string(FIND "${after}" " ${slot}\n" found)
  if(NOT left EQUAL -1 OR found EQUAL -1)
    message(FATAL_ERROR "renaming ${import} in ${member} did not take")
  endif()
endforeach()

file(RENAME ${OUTPUT}.tmp ${OUTPUT})
file(REMOVE_RECURSE "${work}")
