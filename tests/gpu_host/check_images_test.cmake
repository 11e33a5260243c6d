# The image check passes the built energy bundle and refuses the same four entries packed again with
# the intermediate code uncompressed.
# Inputs: FATBINARY, CHECK (the check_images program), IMAGES (the built images), WORK (a scratch folder).
file(MAKE_DIRECTORY ${WORK})
execute_process(
    COMMAND ${FATBINARY} -64 --compress=false --create=${WORK}/energy_plain.fatbin
            --image3=kind=elf,sm=86,file=${IMAGES}/energy_sm86.cubin
            --image3=kind=elf,sm=89,file=${IMAGES}/energy_sm89.cubin
            --image3=kind=ptx,sm=120,file=${IMAGES}/energy_compute120.ptx
            --image3=kind=elf,sm=120,file=${IMAGES}/energy_sm120.cubin
    RESULT_VARIABLE packed)
if(NOT packed EQUAL 0)
    message(FATAL_ERROR "fatbinary failed: ${packed}")
endif()

execute_process(COMMAND ${CHECK} ${WORK}/built.txt energy=${IMAGES}/energy.fatbin
    RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "the built bundle is refused: ${err}")
endif()

execute_process(COMMAND ${CHECK} ${WORK}/plain.txt energy=${WORK}/energy_plain.fatbin
    RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 1 OR NOT err MATCHES "energy: the compute_120 PTX entry is not zstd-compressed \\(flags 0x")
    message(FATAL_ERROR "an uncompressed PTX entry passed (status ${status}): ${err}")
endif()
