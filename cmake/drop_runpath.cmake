# Removes the RUNPATH of each ELF file in FILES (separated by |).
string(REPLACE "|" ";" FILES "${FILES}")
foreach(file ${FILES})
  file(RPATH_REMOVE FILE ${file})
endforeach()
