# cmake -DJAVA=<java> -DPROGUARD=<proguard.jar> -DIN=<jar> -DLIBRARY=<jar> -DOUT=<jar>
#       -DRULES=<.pro> -DHARNESS_RULES=<.pro> -P Shrink.cmake
# Shrinks and obfuscates IN into OUT with both rules files (ProGuard's default optimization
# too); OUT.map is the mapping. ProGuard's report is shown only when it fails.
file(REMOVE "${OUT}")
execute_process(
  COMMAND "${JAVA}" -jar "${PROGUARD}" -injars "${IN}" -outjars "${OUT}" -libraryjars "${LIBRARY}"
          "@${RULES}" "@${HARNESS_RULES}" -printmapping "${OUT}.map"
  RESULT_VARIABLE _result OUTPUT_VARIABLE _output ERROR_VARIABLE _output)
if(NOT _result EQUAL 0 OR NOT EXISTS "${OUT}")
  message(FATAL_ERROR "ProGuard failed (${_result}) on ${IN} with ${RULES}:\n${_output}")
endif()
