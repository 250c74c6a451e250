# Writes the desktop entry at install time, when the prefix is known for certain (`cmake --install
# --prefix` may differ from the configured one): its Exec names the installed program by its full
# path, so the launcher finds it whether or not the prefix's bin folder is on the PATH.
#   SOURCE_FILE: the template; BINARY_FILE: where to write it; BIN_DIR, APPLICATIONS_DIR: the
#   install folders, relative to the prefix or absolute.
foreach(dir BIN_DIR APPLICATIONS_DIR)
    if(IS_ABSOLUTE "${${dir}}")
        set(full_${dir} "${${dir}}")
    else()
        set(full_${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
    endif()
endforeach()
set(program "${full_BIN_DIR}/veltrimora-hub")

# Exec's quoting: inside double quotes, `"`, `` ` ``, `$` and `\` take a backslash; the entry's
# string escaping then doubles every backslash. TryExec is a plain string.
set(quoted "${program}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
set(desktop_exec "\"${quoted}\"")
string(REPLACE "\\" "\\\\" desktop_try_exec "${program}")

configure_file("${SOURCE_FILE}" "${BINARY_FILE}" @ONLY)
file(INSTALL "${BINARY_FILE}" DESTINATION "${full_APPLICATIONS_DIR}")
