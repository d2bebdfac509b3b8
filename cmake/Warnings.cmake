# Warnings every target gets.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
