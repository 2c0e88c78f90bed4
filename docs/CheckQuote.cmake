# Fails when GUIDE does not contain the text of EXAMPLE word for word.
file(READ ${GUIDE} guide)
file(READ ${EXAMPLE} example)
string(FIND "${guide}" "${example}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${GUIDE} does not quote ${EXAMPLE} as it stands; paste it again")
endif()
