# Creates one symbolic link per applet, named after it, in the directory of its install class.
# Runs at install time; QV_DEF names the applet list.
# Class 0 is "." rather than "": an install script runs without the project's policies,
# and a list there drops its empty elements.
set(class_dirs "." "bin" "sbin" "usr/bin")
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
# The applet "[" would open a bracket that hides every later ";" of a list: spell it out
# while the lines are a list.
file(READ "${QV_DEF}" text)
string(REPLACE "[" "QV_LEFT_BRACKET" text "${text}")
string(REGEX MATCHALL "\nAPPLET\\(\"[^\"]+\", *[a-z0-9_]+, *[0-3]," lines "${text}")
foreach(line IN LISTS lines)
  string(REGEX MATCH "APPLET\\(\"([^\"]+)\", *[a-z0-9_]+, *([0-3])," m "${line}")
  string(REPLACE "QV_LEFT_BRACKET" "[" name "${CMAKE_MATCH_1}")
  list(GET class_dirs ${CMAKE_MATCH_2} dir)
  if(name STREQUAL "quiver")
    continue()
  endif()
  if(dir STREQUAL ".")
    set(link "${prefix}/${name}")
    set(dir "")
  else()
    set(link "${prefix}/${dir}/${name}")
  endif()
  file(RELATIVE_PATH target "${prefix}/${dir}" "${prefix}/bin/quiver")
  get_filename_component(parent "${link}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  file(CREATE_LINK "${target}" "${link}" SYMBOLIC)
  message(STATUS "Link: ${link} -> ${target}")
endforeach()
