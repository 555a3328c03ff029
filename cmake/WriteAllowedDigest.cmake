# Writes the generated source that holds the permitted digest: the SHA-256
# of PROGRAM, put into TEMPLATE, written to OUTPUT. Run by the build (cmake
# -P) once the demo program is linked. OUTPUT is only touched when the
# digest changed, so an unchanged demo rebuilds nothing.
file(SHA256 "${PROGRAM}" ALLOWED_DIGEST)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
