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

    case $prev in
        --files-from)
            _filedir
            return
            ;;
        --jobs)
            COMPREPLY=($(compgen -W "1 2 4 $(nproc 2>/dev/null)" -- "$cur"))
            return
            ;;
    esac

    if $split; then
        [[ $prev == --color ]] && COMPREPLY=($(compgen -W 'auto always never' -- "$cur"))
        [[ $prev == --other-makers ]] && COMPREPLY=($(compgen -W 'ignore count' -- "$cur"))
        return
    fi

    if [[ $cur == -* ]]; then
        local options='--json --lines --csv --html --color --color= --files-from --null --jobs'
        options+=' --quiet --other-makers= --config --help --version --'
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi

    _filedir '@(igc|IGC)'
} &&
    complete -F _rizuzov_explain rizuzov-explain
