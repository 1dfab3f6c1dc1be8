# Script mode: compiles into OUTPUT a catalogue of the template POT in which every text
# reads ⟦text⟧ (each line of it, for texts of several lines).
get_filename_component(dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
set(english ${dir}/english.po)
set(pseudo ${dir}/pseudo.po)
execute_process(COMMAND msgen --no-wrap -o ${english} ${POT} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND msgfilter --keep-header --no-wrap -i ${english} -o ${pseudo}
                        sed -e "s/^/⟦/" -e "s/$/⟧/"
                COMMAND_ERROR_IS_FATAL ANY)
file(READ ${pseudo} po)
string(REPLACE "charset=CHARSET" "charset=UTF-8" po "${po}")
string(REPLACE "Language: \\n" "Language: en_XA\\n" po "${po}")
string(REPLACE "nplurals=INTEGER; plural=EXPRESSION;" "nplurals=2; plural=(n != 1);" po "${po}")
file(WRITE ${pseudo} "${po}")
execute_process(COMMAND msgfmt --check -o ${OUTPUT} ${pseudo} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE ${english} ${pseudo})
