import type { ReactNode } from "react";
import { FieldLabel } from "../kit/field-label";
import { TextInput } from "../kit/text-input";

/** One labelled input of the account screens; Enter submits only where `onEnter` is given. */
export function TextField({
  id,
  label,
  type,
  placeholder,
  value,
  onChange,
  disabled,
  onEnter,
  labelAside,
}: {
  id: string;
  label: string;
  type: "text" | "email" | "password";
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  disabled: boolean;
  onEnter?: () => void;
  labelAside?: ReactNode;
}) {
  const labelElement = <FieldLabel htmlFor={id}>{label}</FieldLabel>;
  return (
    <div className="flex flex-col gap-1.5">
      {labelAside ? (
        <div className="flex items-center justify-between">
          {labelElement}
          {labelAside}
        </div>
      ) : (
        labelElement
      )}
      <TextInput
        id={id}
        type={type}
        placeholder={placeholder}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={onEnter ? (e) => e.key === "Enter" && onEnter() : undefined}
        disabled={disabled}
      />
    </div>
  );
}
