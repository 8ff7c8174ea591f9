# cmake -DCOMMIT=<file> -DOUTPUT=<file.c> -DTEXT=<file> -P build_id.cmake
# The build's identity as a C source, made when a build tree first builds and
# again whenever the source stands at another commit (cmake/build_commit.cmake
# writes COMMIT): its time, seconds since 1970 (SOURCE_DATE_EPOCH where the
# build sets it: a reproducible build; string(TIMESTAMP) takes it from the
# environment), and its text "built <date> <time> UTC[, commit <hash>]", the
# same in every program of the build. TEXT gets the text alone, for the
# installed scripts.
string(TIMESTAMP epoch "%s" UTC)
string(TIMESTAMP when "%Y-%m-%d %H:%M:%S UTC" UTC)
file(READ "${COMMIT}" commit)
set(text "built ${when}")
if(commit MATCHES "^[0-9a-f]+$")
  string(APPEND text ", commit ${commit}")
endif()
file(WRITE "${OUTPUT}"
     "/* Written by cmake/build_id.cmake. */\n"
     "const long long jx_build_epoch = ${epoch}LL;\n"
     "const char* const jx_build_identity = \"${text}\";\n")
file(WRITE "${TEXT}" "${text}\n")
