# A fixed-seed, fixed-length fuzzing pass over a fresh scratch folder plus the corpus.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
execute_process(COMMAND ${EXE} -close_fd_mask=3 -seed=1 -runs=${RUNS} -max_len=4096 ${SCRATCH} ${CORPUS}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fuzzing pass failed (${rc})")
endif()
