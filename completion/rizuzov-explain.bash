# bash completion for rizuzov-explain                      -*- shell-script -*-
# Installed in bash-completion's completions directory, which loads it on first use.

_rizuzov_explain()
{
    local cur prev words cword split
    _init_completion -s || return

    # After "--" every word is a FILE.
    local i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} == -- ]]; then
            _filedir '@(igc|IGC)'
            return
        fi
    done

    if $split; then
        [[ $prev == --color ]] && COMPREPLY=($(compgen -W 'auto always never' -- "$cur"))
        return
    fi

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--json --lines --color --color= --config --help --version --' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi

    _filedir '@(igc|IGC)'
} &&
    complete -F _rizuzov_explain rizuzov-explain
